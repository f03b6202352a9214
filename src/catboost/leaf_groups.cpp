/*
 * Routes rows to leaves, then orders them by leaf with a counting sort.
 */
#include "catboost/leaf_groups.h"

#include <cstddef>

void group_rows_by_leaf(const LevelSplits& splits, const double* x, int n_rows,
                        LeafGroups& groups) {
  leaf_indices_of_rows(splits, x, n_rows, groups.leaf_of_row);
  const std::size_t n_leaves = std::size_t{1} << splits.feature.size();
  groups.start.assign(n_leaves + 1, 0);
  // Counts go one slot up so the running sum yields starts: counts 2, 0, 3, 1 become 0, 2, 2, 5,
  // 6, and an empty leaf has equal bounds.
  for (int i = 0; i < n_rows; ++i) ++groups.start[groups.leaf_of_row[i] + 1];
  for (std::size_t c = 0; c < n_leaves; ++c) groups.start[c + 1] += groups.start[c];
  // Placing rows in increasing order keeps each group in row order.
  groups.cursor.assign(groups.start.begin(), groups.start.end() - 1);
  groups.rows.resize(static_cast<std::size_t>(n_rows));
  for (int i = 0; i < n_rows; ++i) groups.rows[groups.cursor[groups.leaf_of_row[i]]++] = i;
}
