// Fast R-squared decomposition of a forest of symmetric trees: rows reach
// their leaves through the quantized bins of the whole forest, and each tree's
// shares are accumulated per leaf rather than per row.
//
// Rows with residuals r_1 .. r_m (before the tree) that reach one leaf add
// sum_i (T2[f] - 2 r_i T0[f]) = m T2[f] - 2 T0[f] sum_i r_i to feature f, so
// a row count and a residual sum per leaf carry all that loss_sum needs.
#pragma once

#include <cstdint>
#include <vector>

#include "catboost/leaf_cache.h"
#include "catboost/oblivious_tree.h"
#include "catboost/routing_plan.h"

// The replay's running data.
struct FastR2State {
  bool with_sd = false;
  std::vector<double> pred;      // running prediction of each row
  std::vector<double> loss_sum;  // one per feature
  std::vector<double> per_row;   // with_sd: n x p per-row shares, column-major; else empty
};

// Working storage, reused from tree to tree so the replay allocates only
// while a larger tree than before is met.
struct FastR2Scratch {
  std::vector<int> block_leaf;          // leaf of each row of one block
  std::vector<std::uint8_t> block_leaf8;  // the same for trees of depth 8 or less
  std::vector<int> leaf_count;          // rows per leaf of the current tree
  std::vector<double> leaf_residual;    // their summed residuals
  std::vector<int> row_leaf;            // with_sd: each row's leaf
  std::vector<double> row_residual;     // with_sd: each row's residual
  LeafCache terms;                      // terms of the reached leaves
};

// The tree's level splits, thresholds rounded to float.
mivra_catboost_core::TreeRouteSpec route_spec_of_tree(const ObliviousTree& tree);

// Starting state for n_rows rows and n_features features.
FastR2State start_fast_r2(int n_rows, int n_features, double base_value, bool with_sd);

// Adds one tree: routes the rows block by block, sums counts and residuals
// per leaf, computes the terms of each reached leaf once and adds its shares
// to loss_sum (and, with_sd, each row's shares to per_row); then moves every
// row's prediction by its leaf's output. `route` is the tree's route in the
// plan whose bins are `feature_bins`; y holds one value per row. Requires a
// fully checked tree (check_oblivious_tree_fully).
void add_tree_fast_r2(const ObliviousTree& tree,
                      const mivra_catboost_core::QuantizedTreeRoute& route,
                      const std::vector<mivra_catboost_core::QuantizedFeatureBins>& feature_bins,
                      const double* y, FastR2State& state, FastR2Scratch& scratch);

// The whole replay: builds the routing plan of x (n_rows x n_features,
// column-major; NaN goes left) for the trees and adds them in order. Fails
// with the plan's messages. Requires fully checked trees and n_rows values of y.
FastR2State fast_r2_sums(const double* x, const double* y, int n_rows, int n_features,
                         const std::vector<ObliviousTree>& trees, double base_value,
                         bool with_sd);
