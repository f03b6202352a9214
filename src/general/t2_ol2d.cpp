#include "general/t2_ol2d.h"

#include <algorithm>

#include "common/interrupt.h"
#include "general/path_patterns.h"
#include "general/split_rule.h"
#include "general/tree_checks.h"

PairWalk make_pair_walk(const PairTree& tree, const EvalGrid& grid, int p) {
  PairWalk walk;
  const std::size_t rows = static_cast<std::size_t>(tree.depth) + 1;
  const std::size_t n = static_cast<std::size_t>(grid_size(grid));
  walk.flags.assign(static_cast<std::size_t>(tree.size), 0);
  walk.prod.assign(rows * n, 1.0);
  walk.acc.assign(rows * n, 0.0);
  walk.frames.resize(rows);
  walk.phi.assign(static_cast<std::size_t>(p), 0.0);
  return walk;
}

namespace {

// The feature's factor at node: the product of the sample_weight entries
// entered through splits on its feature along the path when the sample
// followed all of them, else 0.
inline double own_factor(const PairTree& tree, const PairWalk& walk, int node) {
  return walk.flags[node] ? 1.0 / tree.cum_inv_weight[node] : 0.0;
}

// The factor of the previous split on the same feature; 0 when there is none
// or the sample left it.
inline double previous_factor(const PairTree& tree, const PairWalk& walk, int previous) {
  return previous >= 0 && walk.flags[previous] ? 1.0 / tree.cum_inv_weight[previous] : 0.0;
}

// Row t of prod: row t-1 times (z + g), without the factor (z + c) of the
// previous split on the same feature when there is one. Every factor is
// positive on the grid.
void extend_product(const EvalGrid& grid, const double* above, double* row, double g,
                    bool has_previous, double c) {
  const int n = grid_size(grid);
  if (has_previous) {
    for (int k = 0; k < n; ++k) {
      row[k] = above[k] * factor_form(grid, k, g) / factor_form(grid, k, c);
    }
  } else {
    for (int k = 0; k < n; ++k) row[k] = above[k] * factor_form(grid, k, g);
  }
}

// The Shapley value of the feature f through which node was entered, for the
// leaf pairs below node (acc row), and the removal of what the previous
// split on f counted for them.
void add_contribution(const PairTree& tree, const EvalGrid& grid, PairWalk& walk, int node, int f,
                      const double* row) {
  const int previous = tree.prev_same[node];
  if (previous >= 0 && !walk.flags[previous]) return;  // both terms would cancel
  const double g = own_factor(tree, walk, node);
  walk.phi[f] = (g - 1.0) * grid_shapley_sum(grid, row, g) + walk.phi[f];
  if (previous < 0) return;
  // The sum for the same rows raised to the previous node's degree: the same
  // number, as raising the degree leaves the grid values unchanged.
  const double c = previous_factor(tree, walk, previous);
  walk.phi[f] -= (c - 1.0) * grid_shapley_sum(grid, row, c);
}

}  // namespace

void pair_tree_walk(const PairTree& tree, const EvalGrid& grid, const double* s, PairWalk& walk) {
  const int n = grid_size(grid);
  auto prod_row = [&](int t) { return walk.prod.data() + static_cast<std::size_t>(t) * n; };
  auto acc_row = [&](int t) { return walk.acc.data() + static_cast<std::size_t>(t) * n; };
  // A child's subtree sum joins its parent's as it is: raising a polynomial
  // to the parent's degree does not change its grid values.
  auto gather = [&](int t, bool add) {
    const double* below = acc_row(t + 1);
    double* here = acc_row(t);
    for (int k = 0; k < n; ++k) here[k] = add ? here[k] + below[k] : below[k];
  };

  int t = 0;
  walk.frames[0] = {0, -1, 0};
  while (t >= 0) {
    mivra::poll_interrupt();  // the product tree of a large tree takes minutes
    PairWalk::Frame& frame = walk.frames[t];
    const int node = frame.node;
    if (frame.stage == 0) {
      const int previous = tree.prev_same[node];
      if (previous >= 0) walk.flags[node] = walk.flags[node] & walk.flags[previous];
      if (frame.feature >= 0) {
        extend_product(grid, prod_row(t - 1), prod_row(t), own_factor(tree, walk, node),
                       previous >= 0, previous_factor(tree, walk, previous));
      }
      if (tree.left[node] < 0) {
        const double value = tree.pair_value[node];
        const double* p = prod_row(t);
        double* a = acc_row(t);
        for (int k = 0; k < n; ++k) a[k] = value * p[k];
        if (frame.feature >= 0) add_contribution(tree, grid, walk, node, frame.feature, a);
        --t;
        continue;
      }
      const int j = tree.feature[node];
      const bool left = split_goes_left(s[j], tree.threshold[node], tree.default_left[node],
                                        tree.xgboost_split[node] != 0);
      walk.flags[tree.left[node]] = left ? 1 : 0;
      walk.flags[tree.right[node]] = left ? 0 : 1;
      frame.stage = 1;
      walk.frames[t + 1] = {tree.left[node], j, 0};
      ++t;
    } else if (frame.stage == 1) {
      gather(t, false);
      frame.stage = 2;
      walk.frames[t + 1] = {tree.right[node], tree.feature[node], 0};
      ++t;
    } else {
      gather(t, true);
      if (frame.feature >= 0) add_contribution(tree, grid, walk, node, frame.feature, acc_row(t));
      --t;
    }
  }
}

Eigen::MatrixXd T2_ol2d_tree(const Eigen::MatrixXd& x, const TreeSummary& tree) {
  const int p = static_cast<int>(x.cols());
  check_tree_record(tree, p);
  check_child_weights(tree);
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(x.rows(), x.cols());
  const PairTree pairs = make_pair_tree(tree);
  const int d = pairs.feature_count[0];
  if (d < 1) return out;
  const EvalGrid grid = make_eval_grid(d);
  if (x.rows() == 0) return out;

  // The columns a row can touch: the features split on in the product tree.
  std::vector<int> split_features;
  {
    std::vector<char> seen(static_cast<std::size_t>(p), 0);
    for (const int f : pairs.feature) {
      if (f >= 0 && !seen[f]) {
        seen[f] = 1;
        split_features.push_back(f);
      }
    }
  }

  const PatternGroups groups = group_rows_by_pattern(x, tree);
  PairWalk walk = make_pair_walk(pairs, grid, p);
  std::vector<double> sample(static_cast<std::size_t>(p));
  for (const int rep : groups.first_row) {
    for (int j = 0; j < p; ++j) sample[j] = x(rep, j);
    for (const int f : split_features) walk.phi[f] = 0.0;
    std::fill(walk.flags.begin(), walk.flags.end(), 0);
    pair_tree_walk(pairs, grid, sample.data(), walk);
    for (const int f : split_features) out(rep, f) = walk.phi[f];
  }
  for (Eigen::Index i = 0; i < x.rows(); ++i) {
    const int rep = groups.first_row[groups.group_of_row[i]];
    if (rep == i) continue;
    for (const int f : split_features) out(i, f) = out(rep, f);
  }
  return out;
}
