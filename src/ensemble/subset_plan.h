// Row-independent plan of the subset-table kernel. Node n gets a table of
// v_n(S) for every subset S of F_n, the features split on below it; a leaf's
// table is its value, and a split on g with children l, r gives
//   v_n(S) = [g in S] ? (row goes left ? v_l : v_r) : pi_l v_l + pi_r v_r,
// each child reading its entry for S restricted to its own features. The
// root's table holds v(S) for every S, from which
//   phi_j = sum_{S without j} w(|S|) (v(S + j) - v(S)),
//   T2_j  = sum_{S without j} w(|S|) (v(S + j)^2 - v(S)^2),
// with w(s) = s! (F - 1 - s)! / F!. Cheap when the tree splits on few features.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/kernels.h"
#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

// Largest feature count the plan accepts.
constexpr int kMaxSubsetFeatures = 24;

struct SubsetPlan {
  int features = 0;
  std::vector<int> node, off, off_left, off_right, bits, gpos;
  std::vector<double> prob_left, prob_right, value;
  std::vector<std::int64_t> map_at;
  std::vector<std::uint32_t> maps;
  std::vector<double> weights;
  std::int64_t arena = 0;  // table entries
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
