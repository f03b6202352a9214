// The log-loss samplers of logit models on their own: one tree's sampled
// game against its exact tables (the mean over many keys, every draw's
// total, the variance bound), and the symmetric rule over trees against the
// Shapley values over trees by enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "ensemble/logit_game.h"
#include "ensemble/logit_sampled.h"
#include "ensemble/sampled.h"
#include "random_trees.h"

namespace {

// Shapley values of the game v over players 0..n-1 (bit j of a subset:
// player j) by enumeration of subsets.
std::vector<double> enumerated_shapley(int n, const std::function<double(unsigned)>& v) {
  std::vector<double> fact(n + 1, 1.0), phi(n, 0.0);
  for (int k = 1; k <= n; ++k) fact[k] = fact[k - 1] * k;
  for (int j = 0; j < n; ++j) {
    for (unsigned s = 0; s < (1u << n); ++s) {
      if (s >> j & 1u) continue;
      const int size = __builtin_popcount(s);
      phi[j] += fact[size] * fact[n - 1 - size] / fact[n] * (v(s | (1u << j)) - v(s));
    }
  }
  return phi;
}

// Means, spreads and mean variance estimates of draws of a vector.
struct Draws {
  explicit Draws(int n) : mean(n, 0.0), square(n, 0.0), var(n, 0.0) {}
  void add(const std::vector<double>& x, const std::vector<double>& v, int draws) {
    for (std::size_t j = 0; j < x.size(); ++j) {
      mean[j] += x[j] / draws;
      square[j] += x[j] * x[j] / draws;
      var[j] += v[j] / draws;
    }
  }
  double sd(int j) const { return std::sqrt(std::max(square[j] - mean[j] * mean[j], 0.0)); }
  std::vector<double> mean, square, var;
};

// Trees of one player each (tree t is player t), centred outputs g[t]: the
// game of tree t at margin m is the change loss(y, m + g_t) - loss(y, m).
class OnePlayerTrees final : public me::TreeGames {
 public:
  OnePlayerTrees(const std::vector<double>& g, double y) : g_(g), y_(y) {}
  void add(int t, double m, std::uint64_t, double* out) override {
    out[t] += me::logit_loss(y_, m + g_[t]) - me::logit_loss(y_, m);
  }

 private:
  const std::vector<double>& g_;
  double y_;
};

}  // namespace

TEST(LogitSampled, TreeGameIsUnbiasedAndExactInTotal) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  const int p = 5;
  for (int trial = 0; trial < 3; ++trial) {
    const me::PreparedTree tree = me::prepare_tree(full_tree(rng, 4, p), 1, p);
    const me::SamplePlan plan = me::make_sample_plan(tree);
    const int F = plan.players;
    std::vector<double> row(p);
    for (double& v : row) v = normal(rng);
    const std::vector<unsigned> masks = lane_masks(tree, row.data());
    const double scale = 0.8, y = trial % 2, margin = normal(rng);

    std::vector<unsigned char> left(masks.begin(), masks.end());
    std::vector<double> exact(p, 0.0);
    me::LogitScratch tables;
    me::add_logit_tree(tree, scale, y, margin, left.data(), exact.data(), 1, tables);
    double exact_total = 0.0;
    for (double e : exact) exact_total += e;
    const std::vector<double> treeshap = enumerated_shapley(F, [&](unsigned s) { return value(tree, masks, s); });

    me::LogitSampleScratch scratch;
    const int keys = 4000;
    Draws draws(p);
    for (int key = 0; key < keys; ++key) {
      std::vector<double> got(p, 0.0), var(p, 0.0);
      me::sample_logit_tree(tree, plan, masks.data(), 0, scale, y, margin, treeshap.data(), 1,
                            me::sample_key(9, key, trial), 1, got.data(), var.data(), 1, scratch);
      double total = 0.0;
      for (double g : got) total += g;
      EXPECT_NEAR(total, exact_total, 1e-10);
      draws.add(got, var, keys);
    }
    for (int j = 0; j < p; ++j) {
      EXPECT_NEAR(draws.mean[j], exact[j], 4.0 * draws.sd(j) / std::sqrt(keys) + 1e-12) << "feature " << j;
      EXPECT_GE(draws.var[j] * 1.05 + 1e-15, draws.sd(j) * draws.sd(j)) << "feature " << j;
    }
  }
}

TEST(LogitSampled, SymmetricRuleIsTheShapleyValueOverTrees) {
  std::mt19937 rng(8);
  std::normal_distribution<double> normal;
  for (const int trees : {2, 4}) {
    std::vector<double> g(trees);
    for (double& v : g) v = 1.5 * normal(rng);
    const double y = 1.0, expected = normal(rng);
    double sum = 0.0;
    for (double v : g) sum += v;
    const std::vector<double> want = enumerated_shapley(trees, [&](unsigned s) {
      double m = expected;
      for (int t = 0; t < trees; ++t) m += (s >> t & 1u) ? g[t] : 0.0;
      return me::logit_loss(y, m);
    });
    OnePlayerTrees games(g, y);
    me::SymmetricScratch scratch;
    const int keys = trees == 2 ? 3 : 4000;
    Draws draws(trees);
    for (int key = 0; key < keys; ++key) {
      std::vector<double> got(trees, 0.0), var(trees, 0.0);
      me::symmetric_logit_row(trees, trees, g.data(), expected, me::sample_key(4, key, -2), 1, games, got.data(),
                              var.data(), 1, scratch);
      double total = 0.0;
      for (double v : got) total += v;
      EXPECT_NEAR(total, me::logit_loss(y, expected + sum) - me::logit_loss(y, expected), 1e-12);
      // Two trees: an order and its reverse are every order.
      if (trees == 2) {
        for (int t = 0; t < trees; ++t) EXPECT_NEAR(got[t], want[t], 1e-12);
      }
      draws.add(got, var, keys);
    }
    for (int t = 0; t < trees && trees > 2; ++t) {
      EXPECT_GT(draws.sd(t), 0.0);
      EXPECT_NEAR(draws.mean[t], want[t], 4.0 * draws.sd(t) / std::sqrt(keys)) << "tree " << t;
      EXPECT_GE(draws.var[t] * 1.05, draws.sd(t) * draws.sd(t)) << "tree " << t;
    }
  }
}
