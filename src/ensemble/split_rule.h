// The one rule by which a row takes its branch at a split of the engine's
// trees; the engine's routing of rows, the per-leaf kernel's level bins and
// the counting of covers all decide through it.
//
// A missing value (NaN) follows the split's default side. At a threshold
// split the value goes left when it is below the threshold under the
// model's SplitRule. At a level-set split the value, rounded to float first
// under the float rules, goes left when it is one of the split's categories:
// a whole number c >= 0 whose bit is set, a fraction read as the whole
// number below it. Plain C++: no R headers.
#pragma once

#include <cmath>
#include <cstdint>

#include "ensemble/ensemble.h"

namespace mivra_ensemble {

// Left of a threshold split under rule R, for a value that is not missing.
template <SplitRule R>
inline bool below_threshold(double value, double threshold) {
  if constexpr (R == SplitRule::float_le) return static_cast<float>(value) <= static_cast<float>(threshold);
  if constexpr (R == SplitRule::float_lt) return static_cast<float>(value) < static_cast<float>(threshold);
  return value <= threshold;
}

inline bool below_threshold(double value, double threshold, SplitRule rule) {
  switch (rule) {
    case SplitRule::float_le:
      return below_threshold<SplitRule::float_le>(value, threshold);
    case SplitRule::float_lt:
      return below_threshold<SplitRule::float_lt>(value, threshold);
    case SplitRule::le:
    default:
      return below_threshold<SplitRule::le>(value, threshold);
  }
}

// Whether category `value` (already rounded as the split rule reads it) lies
// in the set of the words [bits, bits + words). Never reads past the words,
// whatever the value (infinite, huge, negative).
inline bool in_category_set(const std::uint32_t* bits, std::int64_t words, double value) {
  if (!(value >= 0.0) || !(value < static_cast<double>(words) * 32.0)) return false;
  const auto c = static_cast<std::int64_t>(value);
  return (bits[c >> 5] >> (c & 31)) & 1U;
}

// The whole decision at one split: its threshold, default side for missing
// values, and category set (words > 0) or none (words == 0).
inline bool split_goes_left(double value, double threshold, bool missing_left, const std::uint32_t* set,
                            std::int64_t words, SplitRule rule) {
  if (std::isnan(value)) return missing_left;
  if (words > 0) return in_category_set(set, words, rule != SplitRule::le ? static_cast<float>(value) : value);
  return below_threshold(value, threshold, rule);
}

}  // namespace mivra_ensemble
