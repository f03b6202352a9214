// Quantized columns for the per-leaf kernel of oblivious trees. Under the
// float rule, a feature's values in a block of rows become their bins among
// the distinct float borders that oblivious levels split it at (how many of
// them lie below the value), so that a level's branch is one comparison of
// small integers: right when the bin exceeds the border's position. Missing
// values are read as +-Inf first (Ensemble::nan_right).
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/ensemble.h"
#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

struct LevelBins {
  std::vector<std::vector<float>> borders;  // per feature, increasing; empty: not binned
  std::vector<std::vector<int>> position;   // per tree and level: the border's position, or -1
  bool any = false;                         // some feature is binned
};

// Bins the features that the levels of the trees marked in per_leaf split
// on, under the float rule, where every such level sends the feature's
// missing value to its default_left side and there are at most 255 distinct
// borders.
LevelBins make_level_bins(const Ensemble& model, const std::vector<PreparedTree>& trees,
                          const std::vector<unsigned char>& per_leaf);

// The bins of rows first .. first + rows - 1 of x (n rows, model feature j in
// column cols[j]): binned feature j's from out[col[j]], col[j] -1 for others.
void bin_block(const LevelBins& bins, const Ensemble& model, const double* x, std::int64_t n, const int* cols,
               std::int64_t first, std::int64_t rows, std::vector<std::uint8_t>& out, std::vector<std::int64_t>& col);

}  // namespace mivra_ensemble
