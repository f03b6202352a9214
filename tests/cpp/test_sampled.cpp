// The sampler of squared expectations on its own: its plan gives back the
// tree's expectation, the sampled part of a row adds up to zero over the
// players, and its mean over many keys is the exact Shapley value of
// (v - c)^2 by brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "ensemble/sampled.h"
#include "ensemble/tree_prep.h"
#include "random_trees.h"

TEST(Sampled, UnbiasedAndExactInTotal) {
  std::mt19937 rng(7);
  const int p = 5;
  for (int trial = 0; trial < 3; ++trial) {
    const me::PreparedTree tree = me::prepare_tree(full_tree(rng, 5, p), 1, p);
    const me::SamplePlan plan = me::make_sample_plan(tree);
    EXPECT_NEAR(plan.expectation[0], tree.expectation, 1e-12);
    const int F = static_cast<int>(tree.features.size());
    std::normal_distribution<double> normal;
    std::vector<double> row(p);
    for (double& v : row) v = normal(rng);
    const std::vector<unsigned> masks = lane_masks(tree, row.data());
    const double f = value(tree, masks, (1u << F) - 1), c = 0.5 * (tree.expectation + f);
    EXPECT_NEAR(value(tree, masks, 0), tree.expectation, 1e-12);

    // Exact Shapley values of (v - c)^2 over the tree's players.
    std::vector<double> exact(F, 0.0), fact(F + 1, 1.0);
    for (int k = 1; k <= F; ++k) fact[k] = fact[k - 1] * k;
    for (int j = 0; j < F; ++j) {
      for (unsigned s = 0; s < (1u << F); ++s) {
        if (s >> j & 1u) continue;
        const double a = value(tree, masks, s) - c, b = value(tree, masks, s | (1u << j)) - c;
        exact[j] += fact[__builtin_popcount(s)] * fact[F - 1 - __builtin_popcount(s)] / fact[F] * (b * b - a * a);
      }
    }
    me::SampleScratch scratch;
    const int keys = 4000;
    std::vector<double> mean(F, 0.0), sq(F, 0.0), var_sum(F, 0.0);
    for (int key = 0; key < keys; ++key) {
      std::vector<double> t2(F, 0.0), var(F, 0.0);
      me::sample_squares(tree, plan, masks.data(), 0, c, me::sample_key(3, key, trial), 1, t2.data(), var.data(), 1,
                         scratch);
      double total = 0.0;
      for (int j = 0; j < F; ++j) {
        total += t2[j];
        mean[j] += t2[j] / keys;
        sq[j] += t2[j] * t2[j] / keys;
        var_sum[j] += var[j] / keys;
      }
      EXPECT_NEAR(total, 0.0, 1e-10);  // (f - c)^2 - (E f - c)^2 = 0
    }
    for (int j = 0; j < F; ++j) {
      const double sd = std::sqrt(std::max(sq[j] - mean[j] * mean[j], 0.0));
      EXPECT_NEAR(mean[j], exact[j], 4.0 * sd / std::sqrt(keys) + 1e-12) << "player " << j;
      // The variance estimate is conservative on average.
      EXPECT_GE(var_sum[j] * 1.05 + 1e-15, sd * sd) << "player " << j;
    }
  }
}

// One permutation walked incrementally, with the away masks and with the
// Fenwick tree of dead subtrees, against v(S) of every prefix by recursion;
// repeated features (nested splits on one player) and zero covers included.
TEST(Sampled, PermutationWalkMatchesRecursion) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 6; ++trial) {
    const int p = 3 + trial % 4;
    const me::PreparedTree tree = me::prepare_tree(full_tree(rng, 6, p), 1, p);
    const me::SamplePlan plan = me::make_sample_plan(tree);
    const int F = plan.players;
    std::normal_distribution<double> normal;
    std::vector<double> row(p);
    for (double& v : row) v = normal(rng);
    const std::vector<unsigned> masks = lane_masks(tree, row.data());
    std::vector<int> order(F);
    for (int k = 0; k < F; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    const double c = normal(rng);
    for (const bool reverse : {false, true}) {
      std::vector<double> want(F);
      unsigned known = 0;
      for (int step = 0; step < F; ++step) {
        const int k = order[reverse ? F - 1 - step : step];
        const double before = value(tree, masks, known) - c;
        known |= 1u << k;
        const double after = value(tree, masks, known) - c;
        want[k] = after * after - before * before;
      }
      for (const bool fenwick : {false, true}) {
        me::SampleScratch s;
        me::prepare_row(tree, plan, masks.data(), 0, s);
        if (fenwick) s.masks = false;
        std::vector<double> got(F);
        me::walk_permutation(tree, plan, masks.data(), order.data(), reverse, c, got.data(), s);
        for (int k = 0; k < F; ++k) EXPECT_NEAR(got[k], want[k], 1e-12) << "player " << k << " fenwick " << fenwick;
      }
    }
  }
}

TEST(Sampled, KeysDependOnSeedRowAndTree) {
  EXPECT_EQ(me::sample_key(1, 5, 2), me::sample_key(1, 5, 2));
  EXPECT_NE(me::sample_key(1, 5, 2), me::sample_key(2, 5, 2));
  EXPECT_NE(me::sample_key(1, 5, 2), me::sample_key(1, 6, 2));
  EXPECT_NE(me::sample_key(1, 5, 2), me::sample_key(1, 5, 3));
}
