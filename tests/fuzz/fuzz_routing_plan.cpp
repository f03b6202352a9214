// libFuzzer target for the quantized routing plan. The input is decoded into a
// small data block, a forest of split specs and missing-value flags; the plan
// is built and checked against direct float comparisons. Any mismatch aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "catboost/routing_plan.h"

namespace {

using mivra_catboost_core::QuantizedFeatureBins;
using mivra_catboost_core::QuantizedRoutingPlan;
using mivra_catboost_core::TreeRouteSpec;

// Aborting, rather than returning an error, is what makes libFuzzer report the input as a crash
// and keep it.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "routing plan invariant broken: %s\n", what);
  std::abort();
}

// Unlike assert, this stays active when NDEBUG is defined. The do/while wrapper makes it a single
// statement, so it can stand under an if without braces.
#define REQUIRE(cond) \
  do {                \
    if (!(cond)) broken(#cond); \
  } while (0)

// Copying the bytes keeps every bit pattern, NaN payloads included, and avoids the undefined
// behaviour of reading an integer through a float pointer.
float float_from_bits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

double double_from_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// A border: mostly from a small pool so that trees share borders, sometimes
// any 32-bit pattern (NaN, infinities, subnormals, signed zeros).
float draw_border(FuzzedDataProvider& in) {
  static const float pool[] = {-0.0f, 0.0f, 0.1f, 0.5f, -1.5f, 1e-30f, 3.0e38f, -3.0e38f, 1.0f, 2.0f};
  // Draws 0 to 9 index the pool; 10 to 12 take raw bits, which may give a non-finite border that
  // the builder has to refuse.
  const int k = in.ConsumeIntegralInRange<int>(0, 12);
  if (k < 10) return pool[k];
  return float_from_bits(in.ConsumeIntegral<std::uint32_t>());
}

// A data value: a border of the feature or a double right beside it, or any
// 64-bit pattern.
double draw_value(FuzzedDataProvider& in, const std::vector<float>& borders) {
  const int k = in.ConsumeIntegralInRange<int>(0, 7);
  const double inf = std::numeric_limits<double>::infinity();
  // With no borders every draw ends here, so the size() - 1 below cannot wrap around. Otherwise 0
  // to 3 stay near a border, 4 to 6 take raw bits and 7 is NaN.
  if (k >= 4 || borders.empty()) {
    if (k == 7) return std::numeric_limits<double>::quiet_NaN();
    return double_from_bits(in.ConsumeIntegral<std::uint64_t>());
  }
  const double b = borders[in.ConsumeIntegralInRange<std::size_t>(0, borders.size() - 1)];
  if (k == 0) return b;
  // This is the next double, not the next float: for a finite border it rounds back to the border
  // when narrowed, so the row must be routed as if it were equal to it.
  if (k == 1) return std::nextafter(b, inf);
  if (k == 2) return std::nextafter(b, -inf);
  return b + in.ConsumeFloatingPointInRange<double>(-1e-6, 1e-6);
}

// Distinct borders of every feature, ascending (-0 and +0 count as one).
std::vector<std::vector<float>> distinct_borders(const std::vector<TreeRouteSpec>& specs, std::size_t p) {
  // Features index d unchecked, and a NaN border would break the ordering std::sort needs. Callers
  // must therefore have passed the range and finiteness checks of expected_failure first.
  std::vector<std::vector<float>> d(p);
  for (const TreeRouteSpec& s : specs) {
    for (std::size_t i = 0; i < s.split_features.size(); ++i) d[s.split_features[i]].push_back(s.split_borders[i]);
  }
  for (auto& list : d) {
    std::sort(list.begin(), list.end());
    std::vector<float> kept;
    for (float b : list) {
      if (kept.empty() || kept.back() < b) kept.push_back(b);
    }
    list.swap(kept);
  }
  return d;
}

// The first check the inputs fail, in the builder's order, or "" when none.
std::string expected_failure(int n_rows, int n_features, const std::vector<TreeRouteSpec>& specs,
                             const std::vector<int>& flags) {
  // The messages are compared word for word with the builder's, so the order of the checks matters
  // when an input has several defects. Each tree is checked completely before the next one: a bad
  // feature in the first tree wins over a length mismatch in the second.
  if (n_rows < 0 || n_features < 0) return "CatBoost routing data has a negative row or feature count.";
  if (flags.size() != static_cast<std::size_t>(n_features)) return "CatBoost missing-value metadata is incomplete.";
  for (const TreeRouteSpec& s : specs) {
    if (s.split_features.size() != s.split_borders.size()) return "CatBoost route metadata is inconsistent.";
    for (std::size_t i = 0; i < s.split_features.size(); ++i) {
      const int f = s.split_features[i];
      if (f < 0 || f >= n_features || !std::isfinite(s.split_borders[i])) return "CatBoost split metadata is invalid.";
    }
  }
  // Reached only once every split is known to be valid, as distinct_borders requires.
  for (const auto& d : distinct_borders(specs, static_cast<std::size_t>(n_features))) {
    if (d.size() > 65535) return "CatBoost feature has too many distinct split borders.";
  }
  return "";
}

// Borders below v, counted directly for short lists and by bisection for
// long ones.
std::size_t count_below(const std::vector<float>& sorted, float v) {
  if (sorted.size() <= 64) {
    std::size_t below = 0;
    for (float b : sorted) below += b < v;
    return below;
  }
  std::size_t lo = 0, hi = sorted.size();
  // Everything before lo is below v and everything from hi on is not, so the loop ends with lo
  // equal to the count. Both ways use a strict comparison, so a border equal to v is not counted.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (sorted[mid] < v) lo = mid + 1; else hi = mid;
  }
  return lo;
}

unsigned bin_at(const QuantizedFeatureBins& fb, std::size_t r) {
  return fb.uses_u16 ? fb.bins_u16[r] : fb.bins_u8[r];
}

void check_plan(const QuantizedRoutingPlan& plan, const std::vector<double>& x, int n_rows, int n_features,
                bool column_major, const std::vector<TreeRouteSpec>& specs, const std::vector<int>& flags) {
  const std::size_t n = static_cast<std::size_t>(n_rows);
  const std::size_t p = static_cast<std::size_t>(n_features);
  // Values are narrowed to float before any comparison, because borders are floats; comparing the
  // raw double could send a value just above a border the other way.
  auto value = [&](std::size_t r, std::size_t f) {
    return static_cast<float>(x[column_major ? f * n + r : r * p + f]);
  };
  const std::vector<std::vector<float>> distinct = distinct_borders(specs, p);
  REQUIRE(plan.feature_bins.size() == p);
  for (std::size_t f = 0; f < p; ++f) {
    const QuantizedFeatureBins& fb = plan.feature_bins[f];
    const std::size_t k = distinct[f].size();
    // A feature that no tree splits on must carry no bins at all, in either width.
    if (k == 0) {
      REQUIRE(!fb.uses_u16 && fb.bins_u8.empty() && fb.bins_u16.empty());
      continue;
    }
    // k borders make k + 1 bins, numbered 0 to k. With 255 borders the top bin is 255 and still
    // fits a byte; with 256 it does not.
    REQUIRE(fb.uses_u16 == (k > 255));
    REQUIRE((fb.uses_u16 ? fb.bins_u16.size() : fb.bins_u8.size()) == n);
    REQUIRE((fb.uses_u16 ? fb.bins_u8.size() : fb.bins_u16.size()) == 0);
    for (std::size_t r = 0; r < n; ++r) {
      const float v = value(r, f);
      const unsigned bin = bin_at(fb, r);
      REQUIRE(bin <= k);
      if (std::isnan(v)) {
        // Any nonzero flag, -1 and 2 included, puts NaN in the top bin, which lies above every
        // split bin and so goes right at each split. A zero flag puts it in bin 0, which always
        // goes left.
        REQUIRE(bin == (flags[f] != 0 ? k : 0));
      } else {
        // With borders 0.1 and 0.5, a value of 0.3 falls in bin 1, 0.5 also in bin 1, and 0.7 in
        // bin 2.
        REQUIRE(bin == count_below(distinct[f], v));
      }
    }
  }
  REQUIRE(plan.tree_routes.size() == specs.size());
  for (std::size_t t = 0; t < specs.size(); ++t) {
    const auto& route = plan.tree_routes[t];
    REQUIRE(route.split_features == specs[t].split_features);
    REQUIRE(route.split_bins.size() == specs[t].split_borders.size());
    for (std::size_t i = 0; i < route.split_bins.size(); ++i) {
      const std::size_t f = static_cast<std::size_t>(route.split_features[i]);
      const float border = specs[t].split_borders[i];
      // A split bin is a position among the k distinct borders, so it stays below k and the top
      // bin can always go right.
      REQUIRE(route.split_bins[i] < distinct[f].size());
      for (std::size_t r = 0; r < n; ++r) {
        const float v = value(r, f);
        const bool right = bin_at(plan.feature_bins[f], r) > route.split_bins[i];
        // The integer test must agree with the float test for every row. With borders 0.1 and 0.5
        // and a split on 0.5 at bin 1, the value 0.5 (bin 1) goes left and 0.7 (bin 2) goes right.
        REQUIRE(right == (std::isnan(v) ? flags[f] != 0 : v > border));
      }
    }
  }
}

}  // namespace

// Decodes the input in a fixed order, predicts the builder's outcome, then runs the builder and
// compares. Changing the order or range of any draw changes what saved corpus inputs mean.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The lower end of -1 reaches the negative-count check, and 0 covers empty data.
  const int n_rows = in.ConsumeIntegralInRange<int>(-1, 16);
  const int n_features = in.ConsumeIntegralInRange<int>(-1, 5);
  const bool column_major = in.ConsumeBool();

  std::vector<int> flags(static_cast<std::size_t>(n_features < 0 ? 0 : n_features));
  for (int& f : flags) f = in.ConsumeIntegralInRange<int>(-1, 2);
  // One flag too many exercises the metadata length check, unless the feature count is negative,
  // which is reported first.
  if (in.ConsumeIntegralInRange<int>(0, 31) == 0) flags.push_back(0);

  std::vector<TreeRouteSpec> specs(in.ConsumeIntegralInRange<int>(0, 6));
  const int feature_hi = n_features < 0 ? 0 : n_features;
  for (TreeRouteSpec& s : specs) {
    const int depth = in.ConsumeIntegralInRange<int>(0, 8);
    for (int k = 0; k < depth; ++k) {
      // Mostly a valid column; now and then one step outside.
      const bool stray = feature_hi == 0 || in.ConsumeIntegralInRange<int>(0, 15) == 0;
      // Both ends of this range are invalid columns: -1 and one past the last. With no features it
      // is also the only usable branch, since the other range would be empty.
      const int f = stray ? in.ConsumeIntegralInRange<int>(-1, feature_hi)
                          : in.ConsumeIntegralInRange<int>(0, feature_hi - 1);
      s.split_features.push_back(f);
      s.split_borders.push_back(draw_border(in));
    }
    // A border without a feature makes the two lists differ in length, which the builder must
    // refuse.
    if (in.ConsumeIntegralInRange<int>(0, 31) == 0) s.split_borders.push_back(0.5f);
  }
  // A wide tree: hundreds of evenly spaced borders, so that 16-bit bins are
  // used. (The 65535-border limit is left to the unit tests: inputs that
  // large would slow every run of the fuzzer down a hundredfold.)
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0 && n_features > 0) {
    TreeRouteSpec s;
    const int f = in.ConsumeIntegralInRange<int>(0, n_features - 1);
    // The range straddles 255, so a wide tree can land on either side of the switch to 16-bit
    // bins.
    const int count = in.ConsumeIntegralInRange<int>(200, 600);
    const float start = in.ConsumeFloatingPointInRange<float>(-100.0f, 100.0f);
    for (int i = 0; i < count; ++i) {
      s.split_features.push_back(f);
      // Magnitudes stay below 250, where floats are far closer together than 0.25, so the borders
      // of this tree are all distinct.
      s.split_borders.push_back(start + 0.25f * static_cast<float>(i));
    }
    specs.push_back(std::move(s));
  }

  // Collects borders to aim the data values at. The specs may still be malformed here, so unpaired
  // borders and out-of-range features are skipped instead of indexed.
  std::vector<std::vector<float>> used(flags.size());
  for (const TreeRouteSpec& s : specs) {
    for (std::size_t i = 0; i < s.split_features.size() && i < s.split_borders.size(); ++i) {
      const int f = s.split_features[i];
      if (f >= 0 && static_cast<std::size_t>(f) < used.size()) used[f].push_back(s.split_borders[i]);
    }
  }
  const std::size_t n = n_rows < 0 ? 0 : static_cast<std::size_t>(n_rows);
  const std::size_t p = n_features < 0 ? 0 : static_cast<std::size_t>(n_features);
  // Exactly n x p values, so that any read past the block is caught.
  std::vector<double> x(n * p);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < p; ++f) {
      x[column_major ? f * n + r : r * p + f] = draw_value(in, f < used.size() ? used[f] : std::vector<float>{});
    }
  }

  const std::string expected = expected_failure(n_rows, n_features, specs, flags);
  std::string got;
  QuantizedRoutingPlan plan;
  try {
    // An empty block is passed as a null pointer, so the builder has to cope with null when there
    // are no rows or no features.
    plan = mivra_catboost_core::build_quantized_routing_plan(x.empty() ? nullptr : x.data(), n_rows, n_features,
                                                             column_major, specs, flags);
  } catch (const std::runtime_error& e) {
    // Only std::runtime_error counts as a refusal; any other exception escapes and ends the run as
    // a crash.
    got = e.what();
  }
  // An empty string on both sides means success, so this catches a wrong message, a refusal of
  // valid input and an acceptance of invalid input alike.
  if (got != expected) {
    std::fprintf(stderr, "expected failure \"%s\", got \"%s\"\n", expected.c_str(), got.c_str());
    std::abort();
  }
  // Here got equals expected, so an empty got also means the specs passed every check that
  // check_plan relies on.
  if (got.empty()) check_plan(plan, x, n_rows, n_features, column_major, specs, flags);
  return 0;
}
