/*
 * Reads a symmetric tree level by level and routes rows on raw double values. Both functions keep
 * level 0 first, which fixes the bit order of the leaf index.
 */
#include "catboost/oblivious_tree.h"

#include <cstddef>

LevelSplits level_splits(const ObliviousTree& tree) {
  LevelSplits splits;
  const int depth = tree.max_depth;
  splits.feature.resize(static_cast<std::size_t>(depth));
  splits.threshold.resize(static_cast<std::size_t>(depth));
  for (int k = 0; k < depth; ++k) {
    const std::size_t first = (std::size_t{1} << k) - 1;
    splits.feature[k] = tree.feature[first];
    splits.threshold[k] = tree.threshold[first];
  }
  return splits;
}

void leaf_indices_of_rows(const LevelSplits& splits, const double* x, int n_rows,
                          std::vector<int>& leaf) {
  leaf.assign(static_cast<std::size_t>(n_rows), 0);
  const int depth = static_cast<int>(splits.feature.size());
  // One pass per level over a contiguous column.
  for (int k = 0; k < depth; ++k) {
    // The size_t cast keeps the column offset from overflowing int on large data.
    const double* column = x + static_cast<std::size_t>(splits.feature[k]) * n_rows;
    const double t = splits.threshold[k];
    // At depth 3, going right at levels 0 and 2 sets bits 4 and 1, giving leaf 5.
    const int shift = depth - 1 - k;
    // Branch-free: the comparison outcome is data-dependent and unpredictable.
    for (int i = 0; i < n_rows; ++i) leaf[i] |= static_cast<int>(column[i] > t) << shift;
  }
}
