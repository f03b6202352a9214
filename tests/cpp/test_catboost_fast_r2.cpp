/*
 * Tests the fast R2 replay of symmetric trees against references computed another way. Block
 * routing is compared with direct float comparisons, the loss sums with the leaf-cached replay,
 * and the spread with numbers worked out by hand. Most cases build trees with make_symmetric_tree;
 * those that route blocks directly turn them into a routing plan through plan_of first. The
 * generators have fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/eigen.h"

#include "catboost/block_routing.h"
#include "catboost/catboost_core.h"
#include "catboost/fast_r2.h"
#include "catboost/leaf_cache.h"
#include "catboost/r2_leaf_cached.h"
#include "catboost/r2_totals.h"
#include "catboost_trees.h"

namespace {

using mivra_catboost_core::build_quantized_routing_plan;
using mivra_catboost_core::QuantizedRoutingPlan;
using mivra_catboost_core::TreeRouteSpec;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values and thresholds on a grid of floats, so double and float routing agree.
const std::vector<double> kGrid = {-1, 0, 0.25, 0.5, 0.75, 1, 2.5};

// Features are drawn with replacement, so a tree may split on the same one at several levels. Only
// leaf covers are drawn, at least 0.5 each, and the helper sums them upwards, so no node has a
// zero cover. Depth 0 gives a single leaf.
ObliviousTree random_tree(std::mt19937& rng, int depth, int n_features) {
  std::uniform_int_distribution<int> feature(0, n_features - 1);
  std::uniform_int_distribution<std::size_t> pick(0, kGrid.size() - 1);
  std::uniform_real_distribution<double> value(-3, 3), cover(0.5, 5);
  std::vector<int> f(depth);
  std::vector<double> t(depth), leaves(std::size_t{1} << depth), covers(std::size_t{1} << depth);
  for (int k = 0; k < depth; ++k) {
    f[k] = feature(rng);
    t[k] = kGrid[pick(rng)];
  }
  for (double& v : leaves) v = value(rng);
  for (double& c : covers) c = cover(rng);
  return make_symmetric_tree(f, t, leaves, covers);
}

// Draws from the same grid as the thresholds, so values equal to a border occur often and the tie
// rule is exercised.
Eigen::MatrixXd grid_matrix(std::mt19937& rng, int n, int p) {
  std::uniform_int_distribution<std::size_t> pick(0, kGrid.size() - 1);
  Eigen::MatrixXd x(n, p);
  for (Eigen::Index j = 0; j < x.size(); ++j) x.data()[j] = kGrid[pick(rng)];
  return x;
}

// Routes come out in the order of the trees, which lets the tests use one index for both.
QuantizedRoutingPlan plan_of(const Eigen::MatrixXd& x, const std::vector<ObliviousTree>& trees) {
  std::vector<TreeRouteSpec> specs;
  for (const ObliviousTree& t : trees) specs.push_back(route_spec_of_tree(t));
  return build_quantized_routing_plan(x.data(), static_cast<int>(x.rows()), static_cast<int>(x.cols()),
                                      true, specs, std::vector<int>(x.cols(), 0));
}

TEST(BlockRouting, BlocksGiveTheLeafOfFloatRoundedComparisons) {
  std::mt19937 rng(4);
  // Feature 0 gets 300 distinct borders (16-bit bins), the others few.
  const int n = 9000, p = 3;
  std::uniform_real_distribution<double> unit(0, 1);
  Eigen::MatrixXd x(n, p);
  for (Eigen::Index j = 0; j < x.size(); ++j) x.data()[j] = unit(rng);
  // Row 5 lies in the first block below, so the missing value is routed and compared too.
  x(5, 1) = kNaN;
  std::vector<ObliviousTree> trees;
  for (int t = 0; t < 300; ++t) {
    // Feature 0 gets a new border from each tree, feature 1 cycles through seven and feature 2
    // through three. 300 borders are more than 8 bits can number, which forces the wide bins on
    // feature 0 alone.
    trees.push_back(make_symmetric_tree({0, 1, 2}, {(t + 0.5) / 300.0, (t % 7) / 7.0, 0.1 * (t % 3)},
                                        std::vector<double>(8, 1.0), std::vector<double>(8, 1.0)));
  }
  const QuantizedRoutingPlan plan = plan_of(x, trees);
  ASSERT_TRUE(plan.feature_bins[0].uses_u16);
  ASSERT_FALSE(plan.feature_bins[1].uses_u16);
  std::vector<int> leaf(kRoutingBlockRows);
  std::vector<std::uint8_t> narrow(kRoutingBlockRows);
  // These trees hold the lowest, an inner and the highest border of feature 0.
  for (int t : {0, 17, 299}) {
    const LevelSplits splits = level_splits(trees[t]);
    ASSERT_TRUE(route_fits_plan(plan.feature_bins, plan.tree_routes[t], n));
    // Full blocks, a short last block and a block of one row.
    for (const auto& block : {std::pair<int, int>{0, 4096}, {4096, 4096}, {8192, 808}, {33, 1}}) {
      route_block(plan.feature_bins, plan.tree_routes[t], block.first, block.second, leaf.data());
      // The same block is routed again into bytes. Three levels give leaves 0 to 7, so nothing is
      // cut off and both outputs must agree.
      route_block(plan.feature_bins, plan.tree_routes[t], block.first, block.second, narrow.data());
      for (int i = 0; i < block.second; ++i) {
        ASSERT_EQ(narrow[i], leaf[i]);
        // The output is indexed from the start of the block, the matrix from row 0.
        const int row = block.first + i;
        int want = 0;
        for (int k = 0; k < 3; ++k) {
          const float v = static_cast<float>(x(row, splits.feature[k]));
          const float b = static_cast<float>(splits.threshold[k]);
          // The first level supplies the highest bit: right, left, right gives binary 101, which
          // is leaf 5.
          want |= static_cast<int>(v > b) << (2 - k);  // NaN compares false: left
        }
        ASSERT_EQ(leaf[i], want) << "tree " << t << " row " << row;
      }
    }
  }
}

TEST(BlockRouting, DepthZeroGivesLeafZeroAndMismatchedRoutesAreRefused) {
  const Eigen::MatrixXd x = Eigen::MatrixXd::Constant(10, 2, 0.5);
  const std::vector<ObliviousTree> trees = {make_symmetric_tree({}, {}, {2}, {1}),
                                            make_symmetric_tree({1}, {0.25}, {1, 2}, {1, 1})};
  const QuantizedRoutingPlan plan = plan_of(x, trees);
  // Filled with 7 so that the zeros expected below can only come from route_block.
  std::vector<int> leaf(10, 7);
  route_block(plan.feature_bins, plan.tree_routes[0], 0, 10, leaf.data());
  EXPECT_EQ(leaf, std::vector<int>(10, 0));
  EXPECT_TRUE(route_fits_plan(plan.feature_bins, plan.tree_routes[1], 10));
  EXPECT_FALSE(route_fits_plan(plan.feature_bins, plan.tree_routes[1], 11));  // rows
  // Each case below spoils one property of a copied route, and the copy is renewed when another
  // field is to be spoiled, so every refusal has a single cause.
  mivra_catboost_core::QuantizedTreeRoute route = plan.tree_routes[1];
  route.split_features[0] = 0;  // a feature without bins
  EXPECT_FALSE(route_fits_plan(plan.feature_bins, route, 10));
  // One past the last column, since x has two.
  route.split_features[0] = 2;
  EXPECT_FALSE(route_fits_plan(plan.feature_bins, route, 10));
  route = plan.tree_routes[1];
  // Leaves two bins for a single split feature.
  route.split_bins.push_back(0);
  EXPECT_FALSE(route_fits_plan(plan.feature_bins, route, 10));
  route = plan.tree_routes[1];
  route.split_bins[0] = 255;  // beyond any 8-bit column's borders
  EXPECT_FALSE(route_fits_plan(plan.feature_bins, route, 10));

  // A tree handed another tree's route is refused before any row is read.
  FastR2State state = start_fast_r2(10, 2, 0.0, false);
  FastR2Scratch scratch;
  const std::vector<double> y(10, 1.0);
  // The tree has one level while the route given with it belongs to the tree of depth 0.
  EXPECT_THROW(add_tree_fast_r2(trees[1], plan.tree_routes[0], plan.feature_bins, y.data(), state, scratch),
               std::runtime_error);
}

TEST(FastR2, MatchesTheLeafCachedReplayAndItsPerRowShares) {
  std::mt19937 rng(65);
  const int n = 5000, p = 5;
  const Eigen::MatrixXd x = grid_matrix(rng, n, p);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> y(n);
  for (double& v : y) v = normal(rng);
  std::vector<ObliviousTree> trees;
  // The depths rise and fall and include 0, so scratch and cache are reused across trees of
  // different size.
  for (int depth : {3, 0, 6, 1, 8, 4}) trees.push_back(random_tree(rng, depth, p));

  // Starts from the same 0.7 that fast_r2_sums receives below. The loss shares of a tree depend on
  // the predictions left by the trees before it, so both replays need the same start and order.
  std::vector<double> pred(n, 0.7), want(p, 0.0);
  std::vector<int> leaf_of_row;
  LeafCache cache;
  for (const ObliviousTree& t : trees) add_tree_r2_leaf_cached(t, x, y.data(), pred, want, leaf_of_row, cache);

  const FastR2State plain = fast_r2_sums(x.data(), y.data(), n, p, trees, 0.7, false);
  const FastR2State with_sd = fast_r2_sums(x.data(), y.data(), n, p, trees, 0.7, true);
  EXPECT_TRUE(plain.per_row.empty());
  ASSERT_EQ(with_sd.per_row.size(), static_cast<std::size_t>(n) * p);
  // Makes the tolerance relative to the largest sum, but never tighter than for a sum of 1.
  double scale = 1.0;
  for (double v : want) scale = std::max(scale, std::abs(v));
  for (int f = 0; f < p; ++f) {
    EXPECT_NEAR(plain.loss_sum[f], want[f], 1e-10 * scale) << f;
    // Compared exactly: asking for the per-row shares must not change the sums at all.
    EXPECT_EQ(with_sd.loss_sum[f], plain.loss_sum[f]);
    double column = 0.0;
    // The shares are stored feature by feature, so with n = 5000 the share of row 3 for feature 2
    // is at index 10003.
    for (int i = 0; i < n; ++i) column += with_sd.per_row[static_cast<std::size_t>(f) * n + i];
    EXPECT_NEAR(column, plain.loss_sum[f], 1e-10 * scale) << f;
  }
  // Both replays end at the same predictions (the routing agrees on grid values).
  for (int i = 0; i < n; ++i) ASSERT_NEAR(plain.pred[i], pred[i], 1e-12) << i;
}

TEST(FastR2, ScratchFromALargerTreeLeavesNoTraceInASmallerOne) {
  std::mt19937 rng(9);
  const int n = 300, p = 3;
  const Eigen::MatrixXd x = grid_matrix(rng, n, p);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = x(i, 0) - x(i, 2);
  const ObliviousTree big = random_tree(rng, 7, p), small = random_tree(rng, 2, p);
  const FastR2State alone = fast_r2_sums(x.data(), y.data(), n, p, {small}, 0.0, true);
  // The small tree after the big one, from the big tree's predictions.
  const FastR2State both = fast_r2_sums(x.data(), y.data(), n, p, {big, small}, 0.0, true);
  const FastR2State first = fast_r2_sums(x.data(), y.data(), n, p, {big}, 0.0, true);
  std::vector<double> shifted(n);
  // The loss depends on y minus the prediction, so starting at 0 with this shifted target equals
  // starting at the big tree's predictions with y. This isolates the small tree's part with fresh
  // scratch.
  for (int i = 0; i < n; ++i) shifted[i] = y[i] - first.pred[i];
  const FastR2State second = fast_r2_sums(x.data(), shifted.data(), n, p, {small}, 0.0, true);
  for (int f = 0; f < p; ++f) {
    EXPECT_NEAR(both.loss_sum[f], first.loss_sum[f] + second.loss_sum[f], 1e-9) << f;
  }
  for (std::size_t e = 0; e < both.per_row.size(); ++e) {
    // Checks single rows as well, where leftovers that cancel in a column sum would still show.
    ASSERT_NEAR(both.per_row[e], first.per_row[e] + second.per_row[e], 1e-12) << e;
  }
  // Shows that the small tree's sums do depend on the predictions it starts from; otherwise the
  // comparison above would prove little.
  EXPECT_NE(alone.loss_sum, second.loss_sum);
}

TEST(R2Spread, SumsOfSquaresAndStandardDeviation) {
  // Two features over three rows; column 1 is constant, so its variance is
  // zero up to rounding and is never negative.
  const std::vector<double> per_row = {1, 2, 6, 0.1, 0.1, 0.1};
  // The second entry is what adding 0.1 three times gives in double precision, so it matches the
  // shares exactly.
  const std::vector<double> loss_sum = {9, 0.30000000000000004};
  const R2Spread s = r2_spread(per_row, 3, loss_sum, 2.0);
  ASSERT_TRUE(s.sd_defined);
  // 1 + 4 + 36 = 41.
  EXPECT_DOUBLE_EQ(s.loss_sumsq[0], 41.0);
  // v = (41 - 81 / 3) / 2 = 7; sd = sqrt(7 * 3) / 2.
  EXPECT_DOUBLE_EQ(s.sd_rsq[0], std::sqrt(21.0) / 2.0);
  EXPECT_GE(s.sd_rsq[1], 0.0);
  // A square root turns a rounding error near 1e-17 into one of about 1e-9, hence the loose bound.
  EXPECT_LT(s.sd_rsq[1], 1e-8);
  // A NaN share stays NaN; below two rows the estimate is undefined.
  const R2Spread nan = r2_spread({kNaN, 1}, 1, {kNaN, 1}, 1.0);
  // With one row there is no spread to estimate, yet the sums of squares are still filled in, and
  // the NaN of one feature does not reach the other.
  EXPECT_FALSE(nan.sd_defined);
  EXPECT_TRUE(std::isnan(nan.loss_sumsq[0]));
  EXPECT_EQ(nan.loss_sumsq[1], 1.0);
  const R2Spread two = r2_spread({kNaN, 1}, 2, {kNaN}, 1.0);
  EXPECT_TRUE(std::isnan(two.sd_rsq[0]));
  // No features at all is accepted and gives empty results.
  const R2Spread none = r2_spread({}, 4, {}, 1.0);
  EXPECT_TRUE(none.loss_sumsq.empty() && none.sd_rsq.empty());
  // Two shares cannot cover three rows of one feature.
  EXPECT_THROW(r2_spread({1, 2}, 3, {3}, 1.0), std::runtime_error);
}

TEST(FastR2, RouteSpecRoundsThresholdsToFloat) {
  // Floats near 0.1 lie about 7e-9 apart, so the first threshold rounds to 0.1f. The second
  // exceeds the largest float, about 3.4e38, and becomes infinity.
  const ObliviousTree tree = make_symmetric_tree({2, 0}, {0.1000000001, 1e39}, {1, 2, 3, 4}, {1, 1, 1, 1});
  const TreeRouteSpec route_spec = route_spec_of_tree(tree);
  // The features keep their level order and are not sorted.
  EXPECT_EQ(route_spec.split_features, (std::vector<int>{2, 0}));
  EXPECT_EQ(route_spec.split_borders[0], 0.1f);
  EXPECT_TRUE(std::isinf(route_spec.split_borders[1]));
  // A tree without splits yields an empty spec.
  EXPECT_TRUE(route_spec_of_tree(make_symmetric_tree({}, {}, {1}, {1})).split_borders.empty());
}

}  // namespace
