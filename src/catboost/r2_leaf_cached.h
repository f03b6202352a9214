// Adds one symmetric tree's share of the squared-error change to the
// per-feature loss sums, replaying the tree on a running prediction.
//
// With r = y - pred before the tree, replacing the tree's output by v(S)
// gives the squared error (r - v(S))^2 = r^2 - 2 r v(S) + v(S)^2, so
// feature f's Shapley share for the row is T2[f] - 2 r T0[f].
#pragma once

#include "common/eigen.h"

#include <vector>

#include "catboost/leaf_cache.h"
#include "catboost/oblivious_tree.h"

// Visits the rows one by one in order: the leaf's terms come from the cache
// (computed when first reached), the row's share is added to `loss_sum` and
// the leaf's output to pred[i]. `y` holds at least x.rows() values;
// `leaf_of_row` and `cache` are scratch. Requires a checked tree.
void add_tree_r2_leaf_cached(const ObliviousTree& tree, const Eigen::MatrixXd& x,
                             const double* y, std::vector<double>& pred,
                             std::vector<double>& loss_sum, std::vector<int>& leaf_of_row,
                             LeafCache& cache);
