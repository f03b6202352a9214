// Adds one symmetric tree's T0 terms to a samples-by-features matrix.
#pragma once

#include "common/eigen.h"

#include <vector>

#include "catboost/leaf_cache.h"
#include "catboost/oblivious_tree.h"

// Routes every row to its leaf, computes the terms of each reached leaf once
// (before any addition is made), then adds each row's leaf T0 entries to its
// row of `result` (n rows, p columns like x). Each cell gets at most one
// addition per tree, so visiting the rows in row order rather than leaf by
// leaf gives the same sums while the columns are walked sequentially.
// `leaf_of_row` and `cache` are scratch. Requires a checked tree.
void add_tree_t0(const ObliviousTree& tree, const Eigen::MatrixXd& x, Eigen::MatrixXd& result,
                 std::vector<int>& leaf_of_row, LeafCache& cache);
