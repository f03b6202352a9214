#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/fail.h"
#include "general/eval_grid.h"
#include "general/pair_tree.h"
#include "general/t2_ol2d.h"

namespace {

TreeSummary make_tree(std::vector<int> cl, std::vector<int> cr, std::vector<int> feature,
                      std::vector<double> weight, std::vector<double> value) {
  TreeSummary t;
  const int n = static_cast<int>(cl.size());
  t.children_left = Eigen::Map<Eigen::VectorXi>(cl.data(), n);
  t.children_right = Eigen::Map<Eigen::VectorXi>(cr.data(), n);
  t.feature = Eigen::Map<Eigen::VectorXi>(feature.data(), n);
  t.threshold = Eigen::VectorXd::Zero(n);
  t.sample_weight = Eigen::Map<Eigen::VectorXd>(weight.data(), n);
  t.init_prediction = Eigen::Map<Eigen::VectorXd>(value.data(), n);
  t.default_left = Eigen::VectorXi::Zero(n);
  t.node_count = n;
  t.max_depth = n;
  return t;
}

// Root 0 splits on feature 3; leaves 1 (left) and 2 (right).
TreeSummary stump() { return make_tree({1, -1, -1}, {2, -1, -1}, {3, -1, -1}, {9, 0.5, 4}, {0, 2, -1}); }

TEST(PairTree, StumpHasSevenPairNodesInPreOrderWithRepeatedFeatureAnnotations) {
  const TreeSummary t = stump();
  EXPECT_EQ(pair_node_count(t), 7);
  const PairTree pt = make_pair_tree(t);
  ASSERT_EQ(pt.size, 7);
  EXPECT_EQ(pt.depth, 2);
  // (0,0) (1,0) (1,1) (1,2) (2,0) (2,1) (2,2)
  EXPECT_EQ(pt.left, (std::vector<int>{1, 2, -1, -1, 5, -1, -1}));
  EXPECT_EQ(pt.right, (std::vector<int>{4, 3, -1, -1, 6, -1, -1}));
  EXPECT_EQ(pt.feature, (std::vector<int>{3, 3, -1, -1, 3, -1, -1}));
  EXPECT_EQ(pt.pair_value, (std::vector<double>{0, 0, 4, -2, 0, -2, 1}));
  EXPECT_EQ(pt.prev_same, (std::vector<int>{-1, -1, 1, 1, -1, 4, 4}));
  EXPECT_EQ(pt.feature_count, (std::vector<int>(7, 1)));
  const std::vector<double> want{1, 2, 4, 0.5, 0.25, 0.5, 0.0625};
  for (int i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(pt.cum_inv_weight[i], want[i]) << i;
}

TEST(PairTree, SingleLeafIsOneLeafPair) {
  const PairTree pt = make_pair_tree(make_tree({-1}, {-1}, {-1}, {1}, {3}));
  ASSERT_EQ(pt.size, 1);
  EXPECT_EQ(pt.depth, 0);
  EXPECT_EQ(pt.pair_value[0], 9.0);
  EXPECT_EQ(pt.feature_count[0], 0);
}

// 0:f0 -> 1 (leaf), 2:f0 -> 3 (leaf), 4:f1 -> 5 (leaf), 6 (terminal -2).
TreeSummary repeated() {
  return make_tree({1, -1, 3, -1, 5, -1, -2}, {2, -1, 4, -1, 6, -1, -1}, {0, -1, 0, -1, 1, -1, -1},
                   {1, 2, 3, 5, 7, 11, 13}, {0, 1, 0, 2, 0, 3, 4});
}

TEST(PairTree, RepeatedFeatureLinksToTheShallowerSplitAndMultipliesTheReciprocals) {
  const TreeSummary t = repeated();
  // 7 reachable nodes, 4 terminal (6 with -2 counts as terminal here).
  EXPECT_EQ(pair_node_count(t), 7 + 4 * 6);
  std::vector<PairNode> nodes;
  build_pair_tree(t, 0, 0, nodes);
  ASSERT_EQ(nodes.size(), 31u);
  const PairTree pt = make_pair_tree(t);
  EXPECT_EQ(pt.depth, 6);
  // Pre-order: 0 (0,0); 1 (1,0) and its subtree of 7 nodes; 8 (2,0); 9 (3,0).
  EXPECT_EQ(pt.left[0], 1);
  EXPECT_EQ(pt.right[0], 8);
  EXPECT_EQ(pt.left[8], 9);
  EXPECT_EQ(pt.prev_same[9], 8);
  EXPECT_DOUBLE_EQ(pt.cum_inv_weight[9], 1.0 / (3.0 * 5.0));
  // Leaf 5's pair with itself: features 0 and 1 on the path.
  EXPECT_EQ(pt.feature_count[0], 2);
  // Leaf pair (1, 1): only feature 0.
  EXPECT_EQ(pt.feature_count[2], 1);
  // The second copy's split at node 2 below leaf 1 links to the first copy's
  // split at the root (pair node 1 entered the f0 split first).
  EXPECT_EQ(pt.prev_same[pt.left[pt.right[1]]], pt.right[1]);
}

TEST(PairTree, NonPositiveOrNonFiniteWeightsGiveZeroReciprocals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double w : {0.0, -1.0, std::numeric_limits<double>::infinity(), nan}) {
    TreeSummary t = stump();
    t.sample_weight[1] = w;
    std::vector<PairNode> nodes;
    build_pair_tree(t, 0, 0, nodes);
    EXPECT_EQ(nodes[1].inv_weight, 0.0) << w;
    EXPECT_EQ(nodes[4].inv_weight, 0.25);
    EXPECT_EQ(make_pair_tree(t).cum_inv_weight[2], 0.0) << w;
  }
}

TEST(PairTree, ProductTreeBeyond32BitCountsIsRefusedBeforeAllocating) {
  // A chain of 40000 splits: 80001 nodes, 40001 terminal.
  const int splits = 40000;
  std::vector<int> cl, cr, feature;
  for (int i = 0; i < splits; ++i) {
    cl.push_back(2 * i + 1);
    cr.push_back(2 * i + 2);
    feature.push_back(i % 3);
    cl.push_back(-1);
    cr.push_back(-1);
    feature.push_back(-1);
  }
  cl.push_back(-1);
  cr.push_back(-1);
  feature.push_back(-1);
  const int n = static_cast<int>(cl.size());
  const TreeSummary t = make_tree(cl, cr, feature, std::vector<double>(n, 1.0),
                                  std::vector<double>(n, 1.0));
  EXPECT_EQ(pair_node_count(t), 80001LL + 40001LL * 80000LL);
  try {
    make_pair_tree(t);
    FAIL() << "no error";
  } catch (const mivra::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Bad tree: its product tree would have 3200160001 pair nodes, more than 2147483647");
  }
}

TEST(EvalGrid, GaussLegendreRuleIntegratesPolynomialsExactly) {
  for (int d = 1; d <= 60; ++d) {
    const EvalGrid grid = make_eval_grid(d);
    const int n = grid_size(grid);
    ASSERT_EQ(n, (d + 1) / 2);
    // Exact for t^j up to j = 2n - 1 >= d - 1.
    for (int j = 0; j < 2 * n; ++j) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += grid.grid_weights[k] * std::pow(grid.points[k], j);
      EXPECT_NEAR(s, 1.0 / (j + 1), 1e-14) << "d=" << d << " j=" << j;
    }
    for (int k = 0; k < n; ++k) {
      EXPECT_GT(grid.points[k], 0.0);
      EXPECT_GT(grid.grid_weights[k], 0.0);
      EXPECT_NEAR(grid.points[k] + grid.complements[k], 1.0, 1e-16);
    }
  }
}

// Shapley-weighted coefficient sum of prod_{j != g} (z + a_j) from the
// elementary symmetric sums: sum_k e_k (k! (m-1-k)! / m!), m = a.size().
double weighted_sum_by_coefficients(const std::vector<double>& a, std::size_t g) {
  const int m = static_cast<int>(a.size());
  std::vector<double> e(m, 0.0);
  e[0] = 1.0;
  for (std::size_t j = 0; j < a.size(); ++j) {
    if (j == g) continue;
    for (int k = m - 1; k >= 1; --k) e[k] += a[j] * e[k - 1];
  }
  double s = 0.0;
  for (int k = 0; k < m; ++k) {
    s += e[k] * std::tgamma(k + 1.0) * std::tgamma(m - k + 0.0) / std::tgamma(m + 1.0);
  }
  return s;
}

TEST(EvalGrid, ShapleySumOfAQuotientMatchesTheCoefficientsAtEveryDegree) {
  const std::vector<double> a{0.0, 0.4, 1.0, 2.5, 0.7, 3.0, 1.3};
  const int m = static_cast<int>(a.size());
  for (int d = m; d <= 30; d += 5) {  // the same sum on grids for larger degrees
    const EvalGrid grid = make_eval_grid(d);
    std::vector<double> row(grid_size(grid), 1.0);
    for (int k = 0; k < grid_size(grid); ++k) {
      for (const double aj : a) row[k] *= factor_form(grid, k, aj);
    }
    for (std::size_t g = 0; g < a.size(); ++g) {
      const double want = weighted_sum_by_coefficients(a, g);
      EXPECT_NEAR(grid_shapley_sum(grid, row.data(), a[g]), want, 1e-13 * want) << d << " " << g;
    }
  }
}

TEST(T2Ol2d, StumpRowsAndEfficiency) {
  // Leaf values 2 and -1 with weights 0.7 and 1.3: left rows get
  // 2^2 0.7^2 - 1 = 0.96, right rows 1.3^2 - 1 = 0.69, in column 3 only.
  TreeSummary t = make_tree({1, -1, -1}, {2, -1, -1}, {3, -1, -1}, {1, 0.7, 1.3}, {0, 2, -1});
  t.feature_uniq = Eigen::VectorXi::Constant(1, 3);
  Eigen::MatrixXd x = Eigen::MatrixXd::Zero(3, 5);
  x(0, 3) = -1;
  x(1, 3) = 1;
  x(2, 3) = std::numeric_limits<double>::quiet_NaN();  // default_left 0: right
  const Eigen::MatrixXd out = T2_ol2d_tree(x, t);
  EXPECT_NEAR(out(0, 3), 0.96, 1e-14);
  EXPECT_NEAR(out(1, 3), 0.69, 1e-14);
  EXPECT_NEAR(out(2, 3), 0.69, 1e-14);
  EXPECT_EQ(out.col(0).cwiseAbs().sum() + out.col(4).cwiseAbs().sum(), 0.0);
}

TEST(T2Ol2d, DeepChainIsWalkedWithoutRecursion) {
  // 1500 splits alternating over two features: the product tree is 3000
  // deep. Efficiency: the row sums to G(all) - G(none) = (v w)^2 - (sum v)^2
  // for the leaf reached with the product w of its path's weights.
  const int splits = 1500;
  std::vector<int> cl, cr, feature;
  std::vector<double> weight, value;
  for (int i = 0; i < splits; ++i) {
    cl.push_back(2 * i + 1);
    cr.push_back(2 * i + 2);
    feature.push_back(i % 2);
    weight.push_back(1.0 + 0.001 * (i % 7));
    value.push_back(0.0);
    cl.push_back(-1);
    cr.push_back(-1);
    feature.push_back(-1);
    weight.push_back(1.0 + 0.001 * (i % 5));
    value.push_back(0.01 * ((i % 11) - 5));
  }
  cl.push_back(-1);
  cr.push_back(-1);
  feature.push_back(-1);
  weight.push_back(1.0);
  value.push_back(0.5);
  TreeSummary t = make_tree(cl, cr, feature, weight, value);
  t.feature_uniq = Eigen::Vector2i(0, 1);
  // Thresholds 0: a value of 1 goes right everywhere, to the last leaf.
  Eigen::MatrixXd x = Eigen::MatrixXd::Ones(1, 2);
  const Eigen::MatrixXd out = T2_ol2d_tree(x, t);
  double w = 1.0, total = 0.0;
  for (int i = 0; i < splits; ++i) {
    w *= weight[2 * i + 2];
    total += value[2 * i + 1];
  }
  total += 0.5;
  const double want = (0.5 * w) * (0.5 * w) - total * total;
  EXPECT_NEAR(out.sum(), want, 1e-9 * std::fabs(want));
}

}  // namespace
