// Row-independent plan of the subset-table kernel. Node n gets a table of
// v_n(S) for every subset S of F_n, the features split on below it; a leaf's
// table is its value, and a split on g with children l, r gives
//   v_n(S) = [g in S] ? (row goes left ? v_l : v_r) : pi_l v_l + pi_r v_r,
// each child reading its entry for S restricted to its own features. The
// root's table holds v(S) for every S, from which
//   phi_j = sum_{S without j} w(|S|) (v(S + j) - v(S)),
//   T2_j  = sum_{S without j} w(|S|) (v(S + j)^2 - v(S)^2),
// with w(s) = s! (F - 1 - s)! / F!. Cheap when the tree splits on few features.
//
// A pass of rows builds only the entries the root can read for one of its
// rows. Below a split on g that row leaves, the subsets with g pick the
// other side, so node n is read only on the subsets free of D_n, the
// features of the splits on its path that the row leaves. The kernel skips
// the entries with a feature in the D_n of every row of the pass, and the
// subtrees whose features all lie in it (their tables are read at entry 0,
// the subtree's expected value). Entry 0 is always that value, so a row's
// results do not depend on the rows that share its pass.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/kernels.h"
#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

// Largest feature count the plan accepts.
constexpr int kMaxSubsetFeatures = 24;

// Node arrays in the prepared tree's order; the per-split ones are unused at
// leaves. Every node has a table slot of 2^|F_n| entries (one at a leaf):
// a split's right child sits just above it and its left child above that,
// so that the right child's table outlives the left subtree's work (the
// kernel builds the right subtree first).
struct SubsetPlan {
  int features = 0;
  int max_visits = 0;  // split nodes: the most a pass of rows visits
  int max_stack = 0;   // frames of the walk's stack
  std::vector<int> left, right;           // -1 at leaves
  std::vector<int> local;                 // local feature of the split
  std::vector<int> off;                   // first entry of the node's table
  std::vector<int> bits, gpos;            // log2 of the table size; bit of the split's feature in its index
  std::vector<std::uint32_t> below;       // local features split on in the subtree
  // The child of the nearest split above on the same feature, on the path
  // to the node (the node itself when its parent splits on it); -1: none.
  std::vector<int> same_above;
  std::vector<double> prob_left, prob_right;
  std::vector<double> expect;             // expected value of the subtree: its table's entry 0
  std::vector<int> image_at;              // start of the split's index images in images
  // For each feature of the split's table index (bits[u] of them), its bit
  // in the left child's index (0 when the child does not split on it), then
  // the same for the right child.
  std::vector<std::uint32_t> images;
  std::vector<double> weights;            // Shapley weight of a coalition of s other features
  std::int64_t tables = 0;                // table entries
  std::int64_t arena = 0;                 // doubles of scratch: tables x kSubsetLanes, then the walk's lists
};

// Work per row (table entries written plus root terms) and memory of the
// plan, or -1 when the tree has more features than the plan accepts.
struct SubsetCost {
  std::int64_t work = -1;
  std::int64_t bytes = 0;
};
SubsetCost subset_cost(const PreparedTree& tree);

SubsetPlan make_subset_plan(const PreparedTree& tree);

SubsetView subset_view(const SubsetPlan& plan);

}  // namespace mivra_ensemble
