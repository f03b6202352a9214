#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/fail.h"
#include "general/path_patterns.h"
#include "general/path_weights.h"
#include "general/t2.h"
#include "general/t2_sample.h"
#include "general/tree_checks.h"
#include "tables/complex_tables.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Eigen::VectorXi ints(std::initializer_list<int> v) {
  Eigen::VectorXi out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (int e : v) out[i++] = e;
  return out;
}

Eigen::VectorXd doubles(std::initializer_list<double> v) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double e : v) out[i++] = e;
  return out;
}

// Node 0 splits on feature 0 (threshold 1), node 2 again on feature 0
// (threshold 3), node 4 on feature 1 (threshold 0); node 6 is terminal with
// children_left -2, so it is not a leaf. Leaves: 1, 3, 5.
//        0:f0
//       /    \
//      1     2:f0
//           /    \
//          3     4:f1
//               /    \
//              5      6 (-2)
TreeSummary repeated_feature_tree() {
  TreeSummary t;
  //                      0  1  2   3  4   5  6
  t.children_left = ints({1, -1, 3, -1, 5, -1, -2});
  t.children_right = ints({2, -1, 4, -1, 6, -1, -1});
  t.feature = ints({0, -1, 0, -1, 1, -1, -1});
  t.feature_uniq = ints({1, 0, 3});
  t.threshold = doubles({1, 0, 3, 0, 0, 0, 0});
  t.sample_weight = doubles({1, 2, 3, 5, 7, 11, 13});
  t.init_prediction = doubles({0, 1, 0, 2, 0, 3, 4});
  t.default_left = ints({0, 0, 1, 0, 0, 0, 0});
  t.max_depth = 3;
  t.node_count = 7;
  return t;
}

TEST(Weight, ClosedFormWithRepeatedFeatureMissingValueAndNonLeafTerminal) {
  const TreeSummary t = repeated_feature_tree();
  // x0 = 2: right at node 0, left at node 2 (2 <= 3); x1 = 5: right at node 4.
  auto [W, M] = weight(doubles({2, 5, 0, 0}), t);
  ASSERT_EQ(W.rows(), 3);  // leaves 1, 3, 5
  ASSERT_EQ(W.cols(), 4);
  // Leaf 1: path 0 -> 1, sample goes right: W(., 0) = 0.
  EXPECT_EQ(W(0, 0), 0.0);
  EXPECT_EQ(M(0, 0), 1);
  EXPECT_EQ(W(0, 1), 1.0);  // in feature_uniq, not on path
  EXPECT_EQ(M(0, 1), 0);
  EXPECT_EQ(W(0, 2), 0.0);  // not in feature_uniq
  EXPECT_EQ(W(0, 3), 1.0);
  // Leaf 3: 0 -> 2 -> 3, both splits on f0 followed: 3 * 5.
  EXPECT_EQ(W(1, 0), 15.0);
  EXPECT_EQ(M(1, 0), 1);
  EXPECT_EQ(M(1, 1), 0);
  // Leaf 5: 0 -> 2 -> 4 -> 5: leaves the f0 path at node 2, left at node 4 not taken.
  EXPECT_EQ(W(2, 0), 0.0);
  EXPECT_EQ(W(2, 1), 0.0);
  EXPECT_EQ(M(2, 0), 1);
  EXPECT_EQ(M(2, 1), 1);
  EXPECT_EQ(M(2, 3), 0);

  // NaN at node 2 follows default_left (left); x1 = -1 goes left at node 4.
  auto [W2, M2] = weight(doubles({kNaN, -1, 0, 0}), t);
  EXPECT_EQ(W2(0, 0), 0.0);         // NaN at node 0: default right
  EXPECT_EQ(W2(1, 0), 3.0 * 5.0);   // right at 0, default left at 2
  EXPECT_EQ(W2(2, 0), 0.0);
  EXPECT_EQ(W2(2, 1), 11.0);
  EXPECT_EQ(M2, M);
}

TEST(Weight, SingleLeafTree) {
  TreeSummary t;
  t.children_left = ints({-1});
  t.children_right = ints({-1});
  t.feature = ints({-1});
  t.feature_uniq = ints({2, 0});
  t.threshold = doubles({0});
  t.sample_weight = doubles({1});
  t.init_prediction = doubles({4});
  t.default_left = ints({0});
  t.max_depth = 0;
  t.node_count = 1;
  auto [W, M] = weight(doubles({1, 2, 3}), t);
  EXPECT_EQ(W, Eigen::MatrixXd(doubles({1, 0, 1}).transpose()));
  EXPECT_EQ(M.sum(), 0);
}

TEST(Weight, WorkspaceReuseGivesTheSameAsAFreshComputation) {
  const TreeSummary t = repeated_feature_tree();
  WeightWorkspace ws = make_weight_workspace(t, 4);
  const std::vector<Eigen::VectorXd> samples = {doubles({2, 5, 0, 0}), doubles({0, -1, 9, 9}),
                                                doubles({kNaN, kNaN, 0, 0}), doubles({4, 0, 0, 0})};
  for (int round = 0; round < 2; ++round) {
    for (const auto& s : samples) {
      weight_into(s, t, ws);
      auto [W, M] = weight(s, t);
      EXPECT_EQ(ws.W, W);
      EXPECT_EQ(ws.M, M);
    }
  }
}

TEST(Weight, DeepChainNeedsNoRecursion) {
  // A chain of 20000 splits on feature 0, each left child a leaf.
  const int splits = 20000;
  const int n = 2 * splits + 1;
  TreeSummary t;
  t.children_left = Eigen::VectorXi::Constant(n, -1);
  t.children_right = Eigen::VectorXi::Constant(n, -1);
  t.feature = Eigen::VectorXi::Zero(n);
  t.feature_uniq = ints({0});
  t.threshold = Eigen::VectorXd::Zero(n);
  t.sample_weight = Eigen::VectorXd::Constant(n, 1.0);
  t.init_prediction = Eigen::VectorXd::Zero(n);
  t.default_left = Eigen::VectorXi::Zero(n);
  for (int k = 0; k < splits; ++k) {
    t.children_left[2 * k] = 2 * k + 1;
    t.children_right[2 * k] = 2 * k + 2;
  }
  t.max_depth = splits;
  t.node_count = n;
  auto [W, M] = weight(doubles({1}), t);  // goes right everywhere
  EXPECT_EQ(W.rows(), splits + 1);
  EXPECT_EQ(W(splits, 0), 1.0);
  EXPECT_EQ(W(0, 0), 0.0);
  t.max_depth = splits - 1;
  EXPECT_THROW(weight(doubles({1}), t), mivra::Error);
}

TEST(Weight, BadSplitFeatureIsReportedInTraversalOrder) {
  TreeSummary t = repeated_feature_tree();
  t.feature[4] = 4;
  t.feature[2] = -3;
  try {
    weight(doubles({0, 0, 0, 0}), t);
    FAIL() << "no error";
  } catch (const mivra::Error& e) {
    EXPECT_STREQ(e.what(), "Bad split_feature=-3 at node v=2 (x.size=4)");
  }
}

// One row of the tables for T2_sample.
struct Tables {
  Eigen::MatrixXcd V, Z;
  explicit Tables(int n) : V(store_complex_v_invc(n)), Z(store_complex_root(n)) {}
};

TEST(T2Sample, SmallGamesHaveTheirClosedForms) {
  const Tables tabs(4);
  const Eigen::VectorXi feats = ints({0, 1, 2});
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(2, 3);
  // One leaf, d = 1: phi_0 = (a - 1) v^2, a = W^2.
  Eigen::MatrixXd W(1, 3);
  Eigen::MatrixXi M(1, 3);
  W << 3, 1, 1;
  M << 1, 0, 0;
  T2_sample(1, W, M, doubles({2}), tabs.V, tabs.Z, out, feats);
  EXPECT_NEAR(out(1, 0), (9 - 1) * 4.0, 1e-12);
  EXPECT_EQ(out(1, 1), 0.0);
  EXPECT_EQ(out.row(0).norm(), 0.0);  // only row a changes
  // Adds, does not overwrite.
  T2_sample(1, W, M, doubles({2}), tabs.V, tabs.Z, out, feats);
  EXPECT_NEAR(out(1, 0), 64.0, 1e-12);

  // One leaf, d = 2 with a_0 = 4, a_1 = 0.25: phi_0 = (a_0 - 1)(1 + a_1)/2 v^2.
  out.setZero();
  W << 2, 0.5, 1;
  M << 1, 1, 0;
  T2_sample(0, W, M, doubles({3}), tabs.V, tabs.Z, out, feats);
  EXPECT_NEAR(out(0, 0), 3 * 1.25 / 2 * 9, 1e-12);
  EXPECT_NEAR(out(0, 1), -0.75 * 5 / 2.0 * 9, 1e-12);
  EXPECT_EQ(out(0, 2), 0.0);

  // a_g = 1 with even d: the term at z = -1 is skipped, and g gets nothing.
  out.setZero();
  W << 1, 0.5, 1;
  T2_sample(0, W, M, doubles({3}), tabs.V, tabs.Z, out, feats);
  EXPECT_EQ(out(0, 0), 0.0);
  EXPECT_TRUE(std::isfinite(out(0, 1)));
  EXPECT_NEAR(out(0, 1), -0.75 * 2 / 2 * 9, 1e-12);
}

TEST(T2Sample, TwoLeavesMatchBruteForceAndIgnoreFeaturesOutsideFeats) {
  const Tables tabs(3);
  // Leaf 0 splits on features 0, 2; leaf 1 on 1, 2 and on feature 3, which
  // is not in feats and must play no part.
  Eigen::MatrixXd W(2, 4);
  Eigen::MatrixXi M(2, 4);
  W << 1.5, 1, 0.4, 7, 1, 2.5, 0.8, 9;
  M << 1, 0, 1, 0, 0, 1, 1, 1;
  const Eigen::VectorXd v = doubles({2, -1});
  const Eigen::VectorXi feats = ints({2, 0, 1});
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(1, 4);
  T2_sample(0, W, M, v, tabs.V, tabs.Z, out, feats);
  // Brute force over subsets of {0, 1, 2}.
  auto G = [&](int mask) {
    double s = 0;
    for (int l = 0; l < 2; ++l) {
      double prod = v[l];
      for (int j = 0; j < 3; ++j)
        if (mask & (1 << j)) prod *= W(l, j);
      s += prod;
    }
    return s * s;
  };
  const double weight_of_size[] = {1.0 / 3, 1.0 / 6, 1.0 / 3};
  for (int g = 0; g < 3; ++g) {
    double phi = 0;
    for (int mask = 0; mask < 8; ++mask) {
      if (mask & (1 << g)) continue;
      phi += weight_of_size[__builtin_popcount(mask)] * (G(mask | (1 << g)) - G(mask));
    }
    EXPECT_NEAR(out(0, g), phi, 1e-12) << "feature " << g;
  }
  EXPECT_EQ(out(0, 3), 0.0);
}

TEST(T2Sample, NoSplitsAddNothing) {
  const Tables tabs(2);
  Eigen::MatrixXd W = Eigen::MatrixXd::Ones(3, 2);
  Eigen::MatrixXi M = Eigen::MatrixXi::Zero(3, 2);
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(1, 2);
  T2_sample(0, W, M, doubles({1, 2, 3}), tabs.V, tabs.Z, out, ints({0, 1}));
  EXPECT_EQ(out.norm(), 0.0);
}

TEST(VecBoolHash, FollowsTheMixingFormula) {
  PathPattern empty;
  empty.bits = 40;
  empty.words = {0u, 0u};
  EXPECT_EQ(VecBoolHash{}(empty), 40u);

  PathPattern pattern = empty;
  pattern.words = {(1u << 3) | (1u << 31), 1u << 5};  // bits 3, 31, 37
  std::uint64_t seed = 40;
  for (std::uint64_t i : {3u, 31u, 37u}) seed ^= (i + 0x9e3779b9ull) + (seed << 6) + (seed >> 2);
  EXPECT_EQ(VecBoolHash{}(pattern), static_cast<std::size_t>(seed));

  // Same bits, other length: different patterns.
  PathPattern longer = pattern;
  longer.bits = 41;
  EXPECT_FALSE(longer == pattern);
  EXPECT_NE(VecBoolHash{}(longer), VecBoolHash{}(pattern));
}

TEST(PathPatterns, GroupRowsByEveryInternalNodeNotOnlyTheirOwnPath) {
  const TreeSummary t = repeated_feature_tree();
  // Rows 0 and 1 both go left at node 0 (leaf 1) but differ at node 4 (off
  // their path); row 2 equals row 0 except in feature 2, which no split uses.
  Eigen::MatrixXd x(4, 3);
  x << 0, -1, 5,
       0, 1, 5,
       0, -1, 9,
       kNaN, kNaN, 0;
  PathPattern p0, p1;
  path_pattern(x, 0, t, p0);
  path_pattern(x, 1, t, p1);
  EXPECT_EQ(p0.bits, 7u);
  EXPECT_EQ(p0.words[0], (1u << 0) | (1u << 2) | (1u << 4));
  EXPECT_EQ(p1.words[0], (1u << 0) | (1u << 2));
  const PatternGroups groups = group_rows_by_pattern(x, t);
  EXPECT_EQ(groups.first_row, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(groups.group_of_row, (std::vector<int>{0, 1, 0, 2}));

  // And the driver gives rows 0 and 1 different values, rows 0 and 2 equal ones.
  const Tables tabs(3);
  Eigen::MatrixXd x4 = Eigen::MatrixXd::Zero(4, 4);
  x4.leftCols(3) = x;
  const Eigen::MatrixXd out = T2_tree(x4, t, tabs.V, tabs.Z);
  EXPECT_EQ(out.row(0), out.row(2));
  EXPECT_NE(out.row(0), out.row(1));
}

TEST(TreeChecks, RefuseWhatWouldReadOutsideAnArray) {
  const Tables tabs(3);
  TreeSummary t = repeated_feature_tree();
  EXPECT_NO_THROW(check_general_tree(t, 4, tabs.V, tabs.Z));
  EXPECT_THROW(check_general_tree(t, 1, tabs.V, tabs.Z), mivra::Error);  // feature 1 >= p
  const Tables small(2);
  EXPECT_THROW(check_general_tree(t, 4, small.V, small.Z), mivra::Error);
  t.children_right[4] = 1;  // node 1 reached twice
  EXPECT_THROW(check_tree_structure(t, 4), mivra::Error);
  t = repeated_feature_tree();
  t.threshold.resize(6);
  EXPECT_THROW(check_tree_structure(t, 4), mivra::Error);
}

}  // namespace
