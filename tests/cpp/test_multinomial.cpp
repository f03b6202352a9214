// The multinomial log-loss games of softmax boosters through the engine:
// against Shapley values by enumeration of subsets of all features, each
// boosting round's trees together, from E[f | x_S] computed on the trees'
// own nodes; the sampled games unbiased and exact in every row's total; a
// round's trees listed in another order; thread counts and block sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "ensemble/ensemble.h"
#include "ensemble/multinomial_game.h"
#include "random_trees.h"

namespace {

constexpr int kP = 5, kK = 3, kRounds = 3, kRows = 40;

// E[f | x_S] on the tree's own nodes: known features follow the row, the
// others both branches weighted by the covers (half each when both are 0).
double conditional(const me::TreeNodes& t, const double* row, unsigned known, int v = 0) {
  if (t.children_left[v] < 0) return t.value[v];
  const int l = t.children_left[v], r = t.children_right[v];
  if (known >> t.feature[v] & 1u) return conditional(t, row, known, row[t.feature[v]] <= t.threshold[v] ? l : r);
  const double cl = t.cover[l], cr = t.cover[r];
  const double pl = cl + cr > 0 ? cl / (cl + cr) : 0.5;
  return pl * conditional(t, row, known, l) + (1 - pl) * conditional(t, row, known, r);
}

double softmax_loss(const std::vector<double>& m, int y) {
  double sum = 0.0;
  for (double v : m) sum += std::exp(v);
  return std::log(sum) - m[y];
}

// Per-row shares (n x p column-major) of the round rule, by enumeration.
std::vector<double> brute_shares(const me::Ensemble& model, const std::vector<double>& x, const std::vector<double>& y) {
  const int T = static_cast<int>(model.trees.size());
  std::vector<double> shares(static_cast<std::size_t>(kRows) * kP, 0.0), fact(kP + 1, 1.0);
  for (int k = 1; k <= kP; ++k) fact[k] = fact[k - 1] * k;
  for (int i = 0; i < kRows; ++i) {
    double row[kP];
    for (int j = 0; j < kP; ++j) row[j] = x[i + kRows * j];
    std::vector<double> m(kK);
    for (int c = 0; c < kK; ++c) m[c] = model.class_base[c];
    for (int t = 0; t < T; ++t) m[model.tree_class[t]] += model.scale[t] * conditional(model.trees[t], row, 0u);
    for (int t0 = 0; t0 < T;) {
      int t1 = t0;
      while (t1 < T && model.tree_round[t1] == model.tree_round[t0]) ++t1;
      auto u = [&](unsigned S) {
        std::vector<double> z = m;
        for (int t = t0; t < t1; ++t) {
          z[model.tree_class[t]] +=
              model.scale[t] * (conditional(model.trees[t], row, S) - conditional(model.trees[t], row, 0u));
        }
        return softmax_loss(z, static_cast<int>(y[i]));
      };
      for (int j = 0; j < kP; ++j) {
        for (unsigned S = 0; S < (1u << kP); ++S) {
          if (S >> j & 1u) continue;
          const int s = __builtin_popcount(S);
          shares[i + kRows * j] += fact[s] * fact[kP - 1 - s] / fact[kP] * (u(S | 1u << j) - u(S));
        }
      }
      for (int t = t0; t < t1; ++t) {
        m[model.tree_class[t]] +=
            model.scale[t] * (conditional(model.trees[t], row, (1u << kP) - 1) - conditional(model.trees[t], row, 0u));
      }
      t0 = t1;
    }
  }
  return shares;
}

struct Booster {
  me::Ensemble model;
  std::vector<double> x, y;
};

// kRounds rounds of kK trees of depth 2 or 3 over kP features, tree t of a
// round adding to class t % kK.
Booster booster(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Booster b;
  b.model.n_features = kP;
  b.model.n_classes = kK;
  b.model.class_base = {0.2, -0.1, 0.4};
  b.model.base_score = b.model.class_base[0];
  for (int r = 0; r < kRounds; ++r) {
    for (int c = 0; c < kK; ++c) {
      b.model.trees.push_back(full_tree(rng, 2 + (r + c) % 2, kP));
      b.model.scale.push_back(0.5 + 0.1 * c);
      b.model.tree_class.push_back(c);
      b.model.tree_round.push_back(r);
    }
  }
  for (int k = 0; k < kRows * kP; ++k) b.x.push_back(std::round(normal(rng) * 4) / 4);
  for (int i = 0; i < kRows; ++i) b.y.push_back(static_cast<double>(rng() % kK));
  return b;
}

me::EngineResult run(const Booster& b, me::Method method, std::uint64_t seed = 1, int threads = 1,
                     int block_rows = 4096, int pairs = 1) {
  me::EngineOptions o;
  o.multinomial = true;
  o.row_loss = true;
  o.method = method;
  o.seed = seed;
  o.threads = threads;
  o.block_rows = block_rows;
  o.pairs = pairs;
  const std::vector<int> cols{0, 1, 2, 3, 4};
  return me::run_ensemble(b.model, b.x.data(), kRows, kP, cols.data(), b.y.data(), o, nullptr);
}

// Each row's exact total: loss at the predictions less the loss at E F.
std::vector<double> row_totals(const me::EngineResult& res) {
  std::vector<double> total(kRows, 0.0);
  for (int j = 0; j < kP; ++j) {
    for (int i = 0; i < kRows; ++i) total[i] += res.row_loss[i + kRows * j];
  }
  return total;
}

}  // namespace

TEST(Multinomial, StableLossAndSlope) {
  const double m[3] = {800.0, 799.0, -5.0};
  const double expected = std::log1p(std::exp(-1.0) + std::exp(-805.0));
  EXPECT_NEAR(me::multinomial_loss(m, 3, 0), expected, 1e-15);
  EXPECT_NEAR(me::multinomial_loss(m, 3, 2), expected + 805.0, 1e-12);
  double g[3];
  me::multinomial_slope(m, 3, 1, g);
  EXPECT_NEAR(g[0] + g[1] + g[2], 0.0, 1e-15);
  EXPECT_NEAR(g[1], 1.0 / (1.0 + std::exp(1.0)) - 1.0, 1e-12);
}

TEST(Multinomial, ExactRoundsMatchEnumerationAndPredictions) {
  for (unsigned seed : {3u, 11u}) {
    const Booster b = booster(seed);
    const std::vector<double> brute = brute_shares(b.model, b.x, b.y);
    const me::EngineResult res = run(b, me::Method::exact);
    ASSERT_EQ(res.row_loss.size(), brute.size());
    for (std::size_t k = 0; k < brute.size(); ++k) EXPECT_NEAR(res.row_loss[k], brute[k], 1e-12);
    ASSERT_EQ(res.prediction.size(), static_cast<std::size_t>(kRows) * kK);
    // Predictions n x K and the row totals: loss(F(x)) - loss(E F).
    const std::vector<double> total = row_totals(res);
    for (int i = 0; i < kRows; ++i) {
      double row[kP];
      for (int j = 0; j < kP; ++j) row[j] = b.x[i + kRows * j];
      std::vector<double> f(b.model.class_base), e(b.model.class_base);
      for (std::size_t t = 0; t < b.model.trees.size(); ++t) {
        f[b.model.tree_class[t]] += b.model.scale[t] * conditional(b.model.trees[t], row, (1u << kP) - 1);
        e[b.model.tree_class[t]] += b.model.scale[t] * conditional(b.model.trees[t], row, 0u);
      }
      for (int c = 0; c < kK; ++c) EXPECT_NEAR(res.prediction[i + kRows * c], f[c], 1e-12);
      EXPECT_NEAR(total[i], softmax_loss(f, b.y[i]) - softmax_loss(e, b.y[i]), 1e-12);
    }
  }
}

// At two step sizes, the remainder walked for many rows (scale 1) or, for
// boosting's small steps (scale 0.05), for few (down to kMinRoundWalk), the
// others taking the control allocation: either way unbiased, every row's
// total exact, and the reported variance at least the spread of the loss
// sums over draws.
TEST(Multinomial, SampledRoundsAreUnbiasedAndExactInTotal) {
  for (const double scale : {1.0, 0.05}) {
    Booster b = booster(5);
    for (double& w : b.model.scale) w *= scale;
    const me::EngineResult exact = run(b, me::Method::exact);
    const std::vector<double> exact_total = row_totals(exact);
    const int draws = 400;
    std::vector<double> mean(exact.row_loss.size(), 0.0), square(exact.row_loss.size(), 0.0);
    std::vector<double> sum_mean(kP, 0.0), sum_square(kP, 0.0), mc_var(kP, 0.0);
    for (int d = 0; d < draws; ++d) {
      const me::EngineResult res = run(b, me::Method::sampled, 1000 + d);
      const std::vector<double> total = row_totals(res);
      for (int i = 0; i < kRows; ++i) ASSERT_NEAR(total[i], exact_total[i], 1e-12);
      for (std::size_t k = 0; k < mean.size(); ++k) {
        mean[k] += res.row_loss[k] / draws;
        square[k] += res.row_loss[k] * res.row_loss[k] / draws;
      }
      for (int j = 0; j < kP; ++j) {
        sum_mean[j] += res.loss_sum[j] / draws;
        sum_square[j] += res.loss_sum[j] * res.loss_sum[j] / draws;
        mc_var[j] += res.mc_var[j] / draws;
      }
    }
    int differing = 0;
    for (std::size_t k = 0; k < mean.size(); ++k) {
      const double sd = std::sqrt(std::max(square[k] - mean[k] * mean[k], 0.0));
      if (sd > 1e-12) ++differing;
      EXPECT_NEAR(mean[k], exact.row_loss[k], 5.0 * sd / std::sqrt(draws) + 1e-12) << "scale " << scale;
    }
    EXPECT_GT(differing, 0);  // the sampler did draw different permutations
    for (int j = 0; j < kP; ++j) {
      const double spread = std::max(sum_square[j] - sum_mean[j] * sum_mean[j], 0.0);
      EXPECT_GE(mc_var[j], 0.8 * spread) << "scale " << scale << ", player " << j;
    }
  }
}

TEST(Multinomial, RoundOrderThreadsAndBlocksDoNotMatter) {
  const Booster b = booster(7);
  Booster reordered = b;
  // Each round's trees listed in reverse.
  for (int r = 0; r < kRounds; ++r) {
    for (int c = 0; c < kK; ++c) {
      const int from = r * kK + (kK - 1 - c), to = r * kK + c;
      reordered.model.trees[to] = b.model.trees[from];
      reordered.model.scale[to] = b.model.scale[from];
      reordered.model.tree_class[to] = b.model.tree_class[from];
    }
  }
  for (const me::Method method : {me::Method::exact, me::Method::sampled}) {
    const me::EngineResult one = run(b, method, 9);
    const me::EngineResult other = run(reordered, method, 9);
    const me::EngineResult split = run(b, method, 9, 2, 16);
    ASSERT_EQ(one.row_loss.size(), other.row_loss.size());
    for (std::size_t k = 0; k < one.row_loss.size(); ++k) {
      EXPECT_NEAR(other.row_loss[k], one.row_loss[k], 1e-13);
      EXPECT_EQ(split.row_loss[k], one.row_loss[k]);
    }
    for (int j = 0; j < kP; ++j) {
      EXPECT_EQ(split.loss_sum[j], one.loss_sum[j]);
      EXPECT_EQ(split.mc_var[j], one.mc_var[j]);
    }
    for (std::size_t k = 0; k < one.prediction.size(); ++k) EXPECT_EQ(split.prediction[k], one.prediction[k]);
  }
}

TEST(Multinomial, RefusesBadCodesAndRounds) {
  Booster b = booster(2);
  b.y[3] = 3.0;
  EXPECT_THROW(run(b, me::Method::exact), std::exception);
  b.y[3] = 0.5;
  EXPECT_THROW(run(b, me::Method::exact), std::exception);
  b = booster(2);
  b.model.tree_round[4] = 3;  // a round skipped
  EXPECT_THROW(run(b, me::Method::exact), std::exception);
}

// The interaction shares of exact rounds: half the Shapley interaction index
// of each round's game by enumeration off the diagonal, summed over rows and
// rounds; the rows of the matrix sum to the shares.
TEST(Multinomial, ExactRoundInteractionsMatchEnumeration) {
  const Booster b = booster(5);
  me::EngineOptions o;
  o.multinomial = true;
  o.method = me::Method::automatic;
  o.interactions = true;
  o.threads = 2;
  const std::vector<int> cols{0, 1, 2, 3, 4};
  const me::EngineResult res = me::run_ensemble(b.model, b.x.data(), kRows, kP, cols.data(), b.y.data(), o, nullptr);
  ASSERT_EQ(res.interaction_sum.size(), static_cast<std::size_t>(kP * kP));
  std::vector<double> brute(kP * kP, 0.0), fact(kP + 1, 1.0);
  for (int k = 1; k <= kP; ++k) fact[k] = fact[k - 1] * k;
  const int T = static_cast<int>(b.model.trees.size());
  for (int i = 0; i < kRows; ++i) {
    double row[kP];
    for (int j = 0; j < kP; ++j) row[j] = b.x[i + kRows * j];
    std::vector<double> m(b.model.class_base);
    for (int t = 0; t < T; ++t) m[b.model.tree_class[t]] += b.model.scale[t] * conditional(b.model.trees[t], row, 0u);
    for (int t0 = 0; t0 < T; t0 += kK) {
      auto u = [&](unsigned S) {
        std::vector<double> z = m;
        for (int t = t0; t < t0 + kK; ++t) {
          z[b.model.tree_class[t]] +=
              b.model.scale[t] * (conditional(b.model.trees[t], row, S) - conditional(b.model.trees[t], row, 0u));
        }
        return softmax_loss(z, static_cast<int>(b.y[i]));
      };
      for (int j = 0; j < kP; ++j) {
        for (int k = j + 1; k < kP; ++k) {
          for (unsigned S = 0; S < (1u << kP); ++S) {
            if ((S >> j & 1u) || (S >> k & 1u)) continue;
            const int s = __builtin_popcount(S);
            const double w = fact[s] * fact[kP - 2 - s] / fact[kP - 1];
            const double half = 0.5 * w * (u(S | 1u << j | 1u << k) - u(S | 1u << j) - u(S | 1u << k) + u(S));
            brute[j + kP * k] += half;
            brute[k + kP * j] += half;
          }
        }
      }
      for (int t = t0; t < t0 + kK; ++t) {
        m[b.model.tree_class[t]] += b.model.scale[t] * (conditional(b.model.trees[t], row, (1u << kP) - 1) -
                                                        conditional(b.model.trees[t], row, 0u));
      }
    }
  }
  for (int j = 0; j < kP; ++j) {
    double sum = 0.0;
    for (int k = 0; k < kP; ++k) {
      sum += res.interaction_sum[j + kP * k];
      if (k != j) EXPECT_NEAR(res.interaction_sum[j + kP * k], brute[j + kP * k], 1e-11);
    }
    EXPECT_NEAR(sum, res.loss_sum[j], 1e-11);
  }
}
