// The ensemble engine against brute force over feature subsets, on random
// trees with repeated features, zero covers and missing values, for every
// kernel and instruction set the machine has.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fail.h"
#include "ensemble/aligned_buffer.h"
#include "ensemble/ensemble.h"
#include "ensemble/program.h"
#include "ensemble/oblivious_levels.h"
#include "ensemble/tree_prep.h"
#include "ensemble/worker_pool.h"
#include "random_trees.h"

namespace me = mivra_ensemble;

namespace {

me::TreeNodes random_tree(std::mt19937& rng, int p, int leaves, bool zero_covers) {
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> feature(0, p - 1);
  me::TreeNodes t;
  auto add_leaf = [&] {
    t.children_left.push_back(-1);
    t.children_right.push_back(-1);
    t.feature.push_back(-1);
    t.threshold.push_back(0.0);
    t.value.push_back(normal(rng));
    t.cover.push_back(zero_covers && rng() % 4 == 0 ? 0.0 : 1.0 + rng() % 5);
    t.default_left.push_back(rng() % 2);
  };
  add_leaf();
  std::vector<int> open{0};
  while (static_cast<int>(open.size()) < leaves) {
    const std::size_t pick = rng() % open.size();
    const int v = open[pick];
    open.erase(open.begin() + static_cast<long>(pick));
    const int l = static_cast<int>(t.children_left.size());
    add_leaf();
    add_leaf();
    t.children_left[v] = l;
    t.children_right[v] = l + 1;
    t.feature[v] = feature(rng);
    t.threshold[v] = std::round(normal(rng) * 4) / 4;
    open.push_back(l);
    open.push_back(l + 1);
  }
  return t;
}

bool goes_left(const me::TreeNodes& t, int v, const double* row) {
  const double s = row[t.feature[v]];
  if (std::isnan(s)) return t.default_left[v] != 0;
  return s <= t.threshold[v];
}

double value_of(const me::TreeNodes& t, const double* row, unsigned known, int v = 0) {
  if (t.children_left[v] < 0) return t.value[v];
  const int l = t.children_left[v], r = t.children_right[v];
  if (known >> t.feature[v] & 1u) return value_of(t, row, known, goes_left(t, v, row) ? l : r);
  const double sum = t.cover[l] + t.cover[r];
  const double pl = sum > 0 ? t.cover[l] / sum : 0.5;
  return pl * value_of(t, row, known, l) + (1 - pl) * value_of(t, row, known, r);
}

// Shapley values over all p features (p small) of the game u(S), S a bit set.
template <class Game>
std::vector<double> shapley(int p, const Game& u) {
  std::vector<double> phi(p, 0.0), fact(p + 1, 1.0);
  for (int k = 1; k <= p; ++k) fact[k] = fact[k - 1] * k;
  for (int j = 0; j < p; ++j) {
    for (unsigned s = 0; s < (1u << p); ++s) {
      if (s >> j & 1u) continue;
      const int size = __builtin_popcount(s);
      phi[j] += fact[size] * fact[p - 1 - size] / fact[p] * (u(s | (1u << j)) - u(s));
    }
  }
  return phi;
}

// Per-row loss shares and TreeSHAP values of a whole model by brute force,
// n x p column-major: each tree's game of the row's squared error enumerated
// over all sets of features. Sequential rule: the centred trees in order
// from the model's expectation, u(S) = (rho - s (v(S) - E f))^2. Replay:
// the trees as they are from the base score, u(S) = (r - s v(S))^2.
void brute_ensemble(const me::Ensemble& model, const std::vector<double>& x, const std::vector<double>& y, int n,
                    std::vector<double>& loss, std::vector<double>& shap,
                    me::TreeRule rule = me::TreeRule::sequential) {
  const int p = model.n_features;
  const unsigned all = (1u << p) - 1;
  loss.assign(static_cast<std::size_t>(n * p), 0.0);
  shap.assign(loss.size(), 0.0);
  std::vector<double> row(p);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) row[j] = x[i + n * j];
    double expected = model.base_score;
    for (std::size_t t = 0; t < model.trees.size(); ++t) expected += model.scale[t] * value_of(model.trees[t], row.data(), 0);
    const bool replay = rule == me::TreeRule::replay;
    double r = y[i] - (replay ? model.base_score : expected);
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
      const me::TreeNodes& tree = model.trees[t];
      const double s = model.scale[t], level = replay ? 0.0 : value_of(tree, row.data(), 0);
      const auto v = [&](unsigned set) { return value_of(tree, row.data(), set); };
      const std::vector<double> phi = shapley(p, v);
      const std::vector<double> share = shapley(p, [&](unsigned set) {
        const double d = r - s * (v(set) - level);
        return d * d;
      });
      for (int j = 0; j < p; ++j) {
        loss[i + n * j] += share[j];
        shap[i + n * j] += s * phi[j];
      }
      r -= s * (v(all) - level);
    }
  }
}

std::vector<me::Isa> isas_here() {
  std::vector<me::Isa> out{me::Isa::generic};
  for (const me::Isa isa : {me::Isa::avx2, me::Isa::avx512}) {
    me::Ensemble probe;
    probe.n_features = 0;
    me::EngineOptions o;
    o.squared = false;
    o.isa = isa;
    try {
      me::run_ensemble(probe, nullptr, 0, 0, nullptr, nullptr, o, nullptr);
      out.push_back(isa);
    } catch (const std::exception&) {
    }
  }
  return out;
}

// n rows of p features on a grid of quarters, one value in about nan_every
// missing, and a normal response.
void random_rows(std::mt19937& rng, int n, int p, unsigned nan_every, std::vector<double>& x, std::vector<double>& y) {
  std::normal_distribution<double> normal;
  x.resize(static_cast<std::size_t>(n * p));
  y.resize(static_cast<std::size_t>(n));
  for (double& a : x) a = rng() % nan_every == 0 ? NAN : std::round(normal(rng) * 4) / 4;
  for (double& a : y) a = normal(rng);
}

}  // namespace

TEST(Ensemble, LossSharesAndShapMatchBruteForceForEveryKernelAndInstructionSet) {
  std::mt19937 rng(7);
  const int p = 4, n = 45;
  me::Ensemble model;
  model.n_features = p;
  model.base_score = 0.25;
  model.trees = {random_tree(rng, p, 9, true), random_tree(rng, p, 6, false), random_tree(rng, 1, 5, true)};
  model.scale = {1.0, 0.5, -2.0};
  std::vector<double> x, y;
  random_rows(rng, n, p, 9, x, y);
  const std::vector<int> cols{0, 1, 2, 3};

  std::vector<double> loss, shap, replay_loss, replay_shap;
  brute_ensemble(model, x, y, n, loss, shap);
  brute_ensemble(model, x, y, n, replay_loss, replay_shap, me::TreeRule::replay);

  for (const me::Kernel kernel : {me::Kernel::pairs, me::Kernel::subsets}) {
    for (const me::Isa isa : isas_here()) {
      me::EngineOptions o;
      o.row_loss = o.shap = true;
      o.kernel = kernel;
      o.isa = isa;
      o.threads = 2;
      o.block_rows = 32;
      const me::EngineResult res = me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), o, nullptr);
      for (std::size_t k = 0; k < loss.size(); ++k) {
        EXPECT_NEAR(res.row_loss[k], loss[k], 1e-12 * (1 + std::fabs(loss[k])));
        EXPECT_NEAR(res.shap[k], shap[k], 1e-12 * (1 + std::fabs(shap[k])));
      }
      // The trees replayed as they are from the base score, as the per-tree
      // reference routines compute them.
      o.tree_rule = me::TreeRule::replay;
      const me::EngineResult replayed = me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), o, nullptr);
      for (std::size_t k = 0; k < loss.size(); ++k) {
        EXPECT_NEAR(replayed.row_loss[k], replay_loss[k], 1e-12 * (1 + std::fabs(replay_loss[k])));
      }
    }
  }
}

// A constant moved between the base score and the trees, or between trees,
// leaves the sequential shares as they were, for the exact kernels and the
// sampled squares (with the same seeds): the trees' games are those of
// their centred trees, whose squared terms are formed from the centred
// leaves, so levels of 1e6 in the leaves cost no digits.
TEST(Ensemble, SequentialSharesDoNotMoveWithConstantsMovedBetweenTrees) {
  std::mt19937 rng(31);
  const int p = 4, n = 64;
  me::Ensemble model;
  model.n_features = p;
  model.base_score = 0.3;
  model.trees = {random_tree(rng, p, 9, true), random_tree(rng, p, 12, false), random_tree(rng, p, 7, false)};
  model.scale = {1.0, 0.5, -2.0};
  std::vector<double> x, y;
  random_rows(rng, n, p, 9, x, y);
  const std::vector<int> cols{0, 1, 2, 3};
  const double level = 1e6;
  me::Ensemble moved = model;
  for (const auto& [t, by] : std::vector<std::pair<int, double>>{{0, 3 * level}, {1, -4 * level}, {2, 0.5 * level}}) {
    me::TreeNodes& tree = moved.trees[t];
    for (std::size_t v = 0; v < tree.value.size(); ++v) {
      if (tree.children_left[v] < 0) tree.value[v] += by / model.scale[t];
    }
    moved.base_score -= by;  // the same predictions
  }
  for (const me::Kernel kernel : {me::Kernel::pairs, me::Kernel::subsets}) {
    for (const me::Method method : {me::Method::exact, me::Method::sampled}) {
      me::EngineOptions o;
      o.row_loss = true;
      o.kernel = kernel;
      o.method = method;
      const me::EngineResult a = me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), o, nullptr);
      const me::EngineResult b = me::run_ensemble(moved, x.data(), n, p, cols.data(), y.data(), o, nullptr);
      double biggest = 0.0;
      for (const double v : a.row_loss) biggest = std::max(biggest, std::fabs(v));
      for (std::size_t k = 0; k < a.row_loss.size(); ++k) EXPECT_NEAR(b.row_loss[k], a.row_loss[k], 1e-9 * biggest);
      for (int i = 0; i < n; ++i) EXPECT_NEAR(b.prediction[i], a.prediction[i], 1e-9 * level);
    }
  }
}

// A pilot keeps each row's shares from the trees it did not sample; a second
// run with more pairs recomputes only the other trees from that part and
// gives, bit for bit, the whole run with those pairs: for both rules of the
// squared error and for the log-loss, on any blocks and threads.
TEST(Ensemble, SecondRunFromThePilotsExactPartEqualsAWholeRun) {
  std::mt19937 rng(41);
  const int p = 24, n = 150;
  me::Ensemble model;
  model.n_features = p;
  model.base_score = 0.2;
  // Small trees over a few features (exact) around a deep one over all of
  // them (sampled by the automatic choice).
  model.trees = {random_tree(rng, 4, 9, true), random_tree(rng, p, 900, false), random_tree(rng, 5, 14, false),
                 random_tree(rng, 3, 6, false)};
  model.scale = {0.6, 1.0, -0.8, 0.5};
  std::vector<double> x, y;
  random_rows(rng, n, p, 9, x, y);
  std::vector<double> labels(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) labels[i] = y[i] > 0.3 ? 1.0 : 0.0;
  std::vector<int> cols(p);
  for (int j = 0; j < p; ++j) cols[j] = j;
  for (const auto& [rule, logit] : std::vector<std::pair<me::TreeRule, bool>>{
           {me::TreeRule::sequential, false}, {me::TreeRule::symmetric, false}, {me::TreeRule::sequential, true}}) {
    const double* response = logit ? labels.data() : y.data();
    me::EngineOptions o;
    o.row_loss = true;
    o.tree_rule = rule;
    o.logit = logit;
    o.method = me::Method::automatic;
    // The pilot: one pair, its exact part kept.
    std::vector<double> exact(static_cast<std::size_t>(n * p), -1.0);
    me::ResultStorage keep;
    keep.exact_part = [&] { return exact.data(); };
    o.keep_exact = true;
    const me::EngineResult pilot = me::run_ensemble(model, x.data(), n, p, cols.data(), response, o, nullptr, keep);
    ASSERT_EQ(pilot.kernel_of_tree[1], 5);
    ASSERT_NE(pilot.kernel_of_tree[0], 5);
    EXPECT_NE(exact[0], -1.0);
    o.keep_exact = false;
    o.pairs = 3;
    const me::EngineResult whole = me::run_ensemble(model, x.data(), n, p, cols.data(), response, o, nullptr);
    o.resample = pilot.kernel_of_tree;
    for (const int threads : {1, 2}) {
      for (const int block_rows : {32, 4096}) {
        o.threads = threads;
        o.block_rows = block_rows;
        me::ResultStorage start;
        start.exact_start = exact.data();
        const me::EngineResult again = me::run_ensemble(model, x.data(), n, p, cols.data(), response, o, nullptr, start);
        EXPECT_EQ(again.row_loss, whole.row_loss);
        EXPECT_EQ(again.loss_sum, whole.loss_sum);
        EXPECT_EQ(again.loss_sumsq, whole.loss_sumsq);
        EXPECT_EQ(again.mc_var, whole.mc_var);
        EXPECT_EQ(again.prediction, whole.prediction);
      }
    }
    // The exact part is what the exact trees give: it differs from the
    // pilot's totals by the sampled tree's shares.
    double apart = 0.0;
    for (std::size_t k = 0; k < exact.size(); ++k) apart = std::max(apart, std::fabs(exact[k] - pilot.row_loss[k]));
    EXPECT_GT(apart, 1e-6);
  }
}

// The subset kernel builds a table entry only where some row of its pass
// can read it, and groups the rows of a block by the leaves they reach: on
// deep trees over few features (many tables skipped) it still matches brute
// force, and each row's results are the same bit for bit whatever rows share
// its pass (blocks of other sizes, other threads).
TEST(Ensemble, SubsetTablesSkippedForAPassChangeNoRow) {
  std::mt19937 rng(21);
  const int p = 5, n = 150;
  me::Ensemble model;
  model.n_features = p;
  model.base_score = 0.5;
  model.trees = {random_tree(rng, p, 80, true), random_tree(rng, p, 40, false), random_tree(rng, 2, 30, false)};
  model.scale = {0.7, -1.2, 1.0};
  std::vector<double> x, y;
  random_rows(rng, n, p, 11, x, y);
  const std::vector<int> cols{0, 1, 2, 3, 4};

  std::vector<double> loss, shap;
  brute_ensemble(model, x, y, n, loss, shap);

  for (const me::Isa isa : isas_here()) {
    std::vector<double> first_loss, first_shap;
    for (const int threads : {1, 2}) {
      for (const int block_rows : {32, 96, 4096}) {
        me::EngineOptions o;
        o.row_loss = o.shap = true;
        o.kernel = me::Kernel::subsets;
        o.isa = isa;
        o.threads = threads;
        o.block_rows = block_rows;
        const me::EngineResult res = me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), o, nullptr);
        for (std::size_t k = 0; k < loss.size(); ++k) {
          EXPECT_NEAR(res.row_loss[k], loss[k], 1e-11 * (1 + std::fabs(loss[k])));
          EXPECT_NEAR(res.shap[k], shap[k], 1e-11 * (1 + std::fabs(shap[k])));
        }
        if (first_loss.empty()) {
          first_loss = res.row_loss;
          first_shap = res.shap;
        }
        EXPECT_EQ(res.row_loss, first_loss);
        EXPECT_EQ(res.shap, first_shap);
      }
    }
  }
}

// Predictions alone (neither squares nor TreeSHAP asked for) are the ones the
// decompositions make, bit for bit, on any threads and blocks.
TEST(Ensemble, PredictionsAloneEqualThoseOfTheDecompositions) {
  std::mt19937 rng(8);
  const int p = 4, n = 70;
  me::Ensemble model;
  model.n_features = p;
  model.base_score = -0.5;
  model.trees = {random_tree(rng, p, 12, true), random_tree(rng, p, 3, false), random_tree(rng, p, 1, false)};
  model.scale = {0.3, 1.0, 2.0};
  std::vector<double> x, y;
  random_rows(rng, n, p, 7, x, y);
  const std::vector<int> cols{0, 1, 2, 3};
  me::EngineOptions full;
  full.shap = true;
  const std::vector<double> want =
      me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), full, nullptr).prediction;
  for (const int threads : {1, 2}) {
    for (const int block_rows : {16, 4096}) {
      me::EngineOptions o;
      o.squared = false;
      o.threads = threads;
      o.block_rows = block_rows;
      const me::EngineResult res = me::run_ensemble(model, x.data(), n, p, cols.data(), nullptr, o, nullptr);
      EXPECT_EQ(res.prediction, want);
      EXPECT_TRUE(res.shap.empty());
      // Each row's prediction is the base score plus its leaves' values.
      double direct = model.base_score;
      for (std::size_t t = 0; t < model.trees.size(); ++t) {
        const me::TreeNodes& tree = model.trees[t];
        int u = 0;
        while (tree.children_left[u] >= 0) {
          const double v = x[static_cast<std::size_t>(n) * tree.feature[u]];
          const bool left = std::isnan(v) ? tree.default_left[u] != 0 : v <= tree.threshold[u];
          u = left ? tree.children_left[u] : tree.children_right[u];
        }
        direct += model.scale[t] * tree.value[u];
      }
      EXPECT_DOUBLE_EQ(res.prediction[0], direct);
    }
  }
}

namespace {

}  // namespace

TEST(Ensemble, SymmetricTreesBecomeHeapTreesWithTheirMissingValueSides) {
  const std::vector<int> feature{1, 0, 0, -5, -5, -5, -5};
  const std::vector<double> border{0.5, std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::infinity(), 0, 0, 0, 0};
  const std::vector<double> cover{10, 4, 6, 1, 3, 2, 4}, value{0, 0, 0, 1, 2, 3, 4};
  // Feature 0 sends missing values right (read as +Inf, which is not above
  // an infinite border), feature 1 left.
  const me::TreeNodes t = me::oblivious_tree_nodes(2, feature, border, cover, value, {1, 0}, 1);
  EXPECT_EQ(t.oblivious_depth, 2);
  EXPECT_EQ(t.children_left, (std::vector<int>{1, 3, 5, -1, -1, -1, -1}));
  EXPECT_EQ(t.children_right, (std::vector<int>{2, 4, 6, -1, -1, -1, -1}));
  EXPECT_EQ(t.feature, (std::vector<int>{1, 0, 0, -1, -1, -1, -1}));
  EXPECT_EQ(t.default_left[0], 1);
  EXPECT_EQ(t.default_left[1], 1);
  const me::TreeNodes finite = me::oblivious_tree_nodes(2, feature, {0.5, 2, 2, 0, 0, 0, 0}, cover, value, {1, 0}, 1);
  EXPECT_EQ(finite.default_left[1], 0);
  EXPECT_EQ(finite.default_left[2], 0);

  const me::PreparedTree prepared = me::prepare_tree(finite, 1, 2);
  ASSERT_EQ(prepared.levels.depth, 2);
  EXPECT_EQ(prepared.levels.leaf_value, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_DOUBLE_EQ(prepared.levels.prob_left[1], 0.25);
  // A level whose nodes split apart is no symmetric level: the tree stays general.
  me::TreeNodes apart = finite;
  apart.threshold[2] = 1.5;
  EXPECT_EQ(me::prepare_tree(apart, 1, 2).levels.depth, -1);
  EXPECT_THROW(me::oblivious_tree_nodes(2, feature, border, {1, 2}, value, {}, 1), mivra::Error);
}

TEST(Ensemble, PerLeafKernelOfSymmetricTreesMatchesBruteForce) {
  std::mt19937 rng(11);
  const int p = 4, n = 70;
  const std::vector<unsigned char> nan_right{0, 1, 0, 1};
  me::Ensemble model;
  model.n_features = p;
  model.base_score = -0.5;
  model.rule = me::SplitRule::float_le;
  model.trees = {random_oblivious_tree(rng, p, 3, nan_right), random_oblivious_tree(rng, p, 4, nan_right),
                 random_oblivious_tree(rng, 2, 2, nan_right)};
  model.scale = {1.0, 0.5, -1.5};
  std::vector<double> x, y;
  random_rows(rng, n, p, 7, x, y);
  const std::vector<int> cols{0, 1, 2, 3};

  std::vector<double> loss, shap;
  brute_ensemble(model, x, y, n, loss, shap);

  // Missing values are routed by default_left; with nan_right in the model
  // too, the kernel routes bins of the columns (+-Inf for missing values).
  std::vector<double> first;
  for (const bool copies : {false, true}) {
    model.nan_right = copies ? nan_right : std::vector<unsigned char>{};
    for (const int threads : {1, 3}) {
      for (const int block_rows : {32, 4096}) {
        me::EngineOptions o;
        o.row_loss = o.shap = true;
        o.threads = threads;
        o.block_rows = block_rows;
        const me::EngineResult res = me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), o, nullptr);
        EXPECT_EQ(res.kernel_of_tree, (std::vector<int>{6, 6, 6}));
        for (std::size_t k = 0; k < loss.size(); ++k) {
          EXPECT_NEAR(res.row_loss[k], loss[k], 1e-12 * (1 + std::fabs(loss[k])));
          EXPECT_NEAR(res.shap[k], shap[k], 1e-12 * (1 + std::fabs(shap[k])));
        }
        if (first.empty()) first = res.row_loss;
        EXPECT_EQ(res.row_loss, first);  // the same on any threads, blocks and routes
      }
    }
  }
}

TEST(Ensemble, PairProgramHasThePredictedSize) {
  std::mt19937 rng(3);
  for (int leaves : {1, 2, 5, 17, 40}) {
    const me::PreparedTree t = me::prepare_tree(random_tree(rng, 5, leaves, false), 1, 5);
    EXPECT_EQ(me::pair_program_size(t), me::make_pair_program(t).size);
  }
}

// A chain with one new feature per split and uneven covers: the values still
// add up to the prediction minus the expectation at 100 distinct features.
TEST(Ensemble, StaysExactOnPathsWithOneHundredDistinctFeatures) {
  const int p = 100;
  me::TreeNodes t;
  for (int k = 0; k < p; ++k) {
    const int node = 2 * k;
    t.children_left.push_back(node + 1);
    t.children_right.push_back(node + 2);
    t.feature.push_back(k);
    t.threshold.push_back(0.0);
    t.value.push_back(0.0);
    t.cover.push_back(1.0);
    t.default_left.push_back(0);
    // the leaf beside the chain
    t.children_left.push_back(-1);
    t.children_right.push_back(-1);
    t.feature.push_back(-1);
    t.threshold.push_back(0.0);
    t.value.push_back(std::sin(k + 1.0));
    t.cover.push_back(k % 2 ? 1e-3 : 50.0);
    t.default_left.push_back(0);
  }
  t.children_left.push_back(-1);
  t.children_right.push_back(-1);
  t.feature.push_back(-1);
  t.threshold.push_back(0.0);
  t.value.push_back(3.0);
  t.cover.push_back(7.0);
  t.default_left.push_back(0);
  me::Ensemble model;
  model.n_features = p;
  model.trees = {t};
  model.scale = {1.0};
  std::vector<int> cols(p);
  for (int j = 0; j < p; ++j) cols[j] = j;
  // Row 0 runs down the whole chain (every value > 0 goes right); row 1
  // leaves it halfway.
  const int n = 2;
  std::vector<double> x(static_cast<std::size_t>(n * p), 1.0), y(n, 0.5);
  x[1 + n * 50] = -1.0;
  me::EngineOptions o;
  o.row_loss = o.shap = true;
  const me::EngineResult res = me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), o, nullptr);
  for (int i = 0; i < n; ++i) {
    double phi = 0.0, loss = 0.0;
    for (int j = 0; j < p; ++j) {
      phi += res.shap[i + n * j];
      loss += res.row_loss[i + n * j];
    }
    const double f = res.prediction[i], e = res.baseline;
    EXPECT_NEAR(phi, f - e, 1e-12);
    // Squared error against the expectation's: (y - f)^2 - (y - e)^2.
    const double want = (0.5 - f) * (0.5 - f) - (0.5 - e) * (0.5 - e);
    EXPECT_NEAR(loss, want, 1e-11);
  }
}

TEST(Ensemble, RefusesMalformedTreesByName) {
  me::TreeNodes t;
  t.children_left = {1, -1, 0};
  t.children_right = {2, -1, -1};
  t.feature = {0, -1, -1};
  t.threshold = {0, 0, 0};
  t.value = {0, 1, 2};
  t.cover = {1, 1, 1};
  t.default_left = {0, 0, 0};
  t.children_left[2] = -1;
  t.children_right[0] = 0;  // the root as its own child
  try {
    me::prepare_tree(t, 4, 1);
    FAIL() << "expected a failure";
  } catch (const mivra::Error& e) {
    EXPECT_STREQ(e.what(), "Tree 4: node 0 is reached twice; the nodes must form a tree.");
  }
  t.children_right[0] = 2;
  t.cover[1] = NAN;
  EXPECT_THROW(me::prepare_tree(t, 1, 1), mivra::Error);
}

// A stump on feature 0 whose root sends categories 1 and 33 left (two words
// of bits), and a second split on feature 1 at a threshold below its right
// child: leaf values 1 (in the set), 2 and 3.
me::TreeNodes level_set_tree() {
  me::TreeNodes t;
  t.children_left = {1, -1, 3, -1, -1};
  t.children_right = {2, -1, 4, -1, -1};
  t.feature = {0, -1, 1, -1, -1};
  t.threshold = {0, 0, 0.5, 0, 0};
  t.value = {0, 1, 0, 2, 3};
  t.cover = {4, 2, 2, 1, 1};
  t.default_left = {1, 0, 0, 0, 0};
  t.category_offset = {0, 2, 2, 2, 2, 2};
  t.category_bits = {1U << 1, 1U << 1};
  return t;
}

TEST(Ensemble, LevelSetSplitsRouteEveryValueWithoutReadingPastTheirBits) {
  const me::TreeNodes t = level_set_tree();
  const me::PreparedTree p = me::prepare_tree(t, 1, 2);
  // Values of feature 0, with feature 1 at 0 (left at the threshold split).
  const std::vector<double> values = {1, 33, 1.75, 33.5, 0, 2, 32, 34, 63, 64, 1e300, -1, -0.5, 0.5,
                                      INFINITY, -INFINITY, NAN, 4294967297.0};
  const std::vector<double> want = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2};
  const std::int64_t n = static_cast<std::int64_t>(values.size());
  std::vector<double> x(values);
  x.resize(static_cast<std::size_t>(2 * n), 0.0);
  me::Ensemble model;
  model.trees = {t};
  model.scale = {1.0};
  model.n_features = 2;
  const int cols[2] = {0, 1};
  for (const me::SplitRule rule : {me::SplitRule::le, me::SplitRule::float_le, me::SplitRule::float_lt}) {
    model.rule = rule;
    me::EngineOptions options;
    options.squared = false;
    options.shap = true;
    const me::EngineResult r = me::run_ensemble(model, x.data(), n, 2, cols, nullptr, options, nullptr);
    for (std::int64_t i = 0; i < n; ++i) {
      EXPECT_EQ(r.prediction[i], want[i]) << "value " << values[i];
      EXPECT_EQ(me::node_goes_left(p, 0, values[i], rule), want[i] == 1.0) << "value " << values[i];
    }
  }
  // Under the float rules a value is rounded to float before it is cut.
  EXPECT_FALSE(me::node_goes_left(p, 0, 0.99999999999, me::SplitRule::le));
  EXPECT_TRUE(me::node_goes_left(p, 0, 0.99999999999, me::SplitRule::float_lt));
  // The set words of the prepared tree belong to its split node only.
  EXPECT_EQ(p.set_offset.size(), static_cast<std::size_t>(p.size + 1));
  EXPECT_EQ(p.set_bits.size(), 2u);
}

TEST(Ensemble, RefusesMalformedCategoryOffsets) {
  const std::vector<std::pair<std::vector<std::int64_t>, const char*>> cases = {
      {{0, 2, 2, 2, 2}, "Tree 3: the category offsets must have 6 entries, from 0 to the number of set words."},
      {{1, 2, 2, 2, 2, 2}, "Tree 3: the category offsets must have 6 entries, from 0 to the number of set words."},
      {{0, 2, 2, 2, 2, 3}, "Tree 3: the category offsets must have 6 entries, from 0 to the number of set words."},
      {{0, 2, 1, 2, 2, 2}, "Tree 3: the category offsets decrease at node 1."},
  };
  for (const auto& c : cases) {
    me::TreeNodes t = level_set_tree();
    t.category_offset = c.first;
    try {
      me::prepare_tree(t, 3, 2);
      FAIL() << "expected a failure for " << c.second;
    } catch (const mivra::Error& e) {
      EXPECT_STREQ(e.what(), c.second);
    }
  }
}

TEST(WorkerPool, RunsEveryPartAndPassesOnFailures) {
  me::WorkerPool pool(2);
  std::atomic<int> seen{0};
  for (int round = 0; round < 50; ++round) pool.run([&](int part) { seen += 1 << part; });
  EXPECT_EQ(seen.load(), 50 * 3);
  EXPECT_THROW(pool.run([](int part) {
    if (part == 1) throw std::runtime_error("worker failed");
  }), std::runtime_error);
  pool.run([&](int) { seen += 1; });
  EXPECT_EQ(seen.load(), 50 * 3 + 2);
}

TEST(WorkerPool, JoinsTheStartedThreadsWhenAThreadCannotStart) {
  // Threads 2 and 3 start, thread 4 is refused: the pool must join the two
  // (a joinable thread destroyed unjoined would end the test run) and throw
  // a ResourceError that names the thread.
  int asked = 0;
  try {
    me::WorkerPool pool(4, [&](int k) {
      ++asked;
      if (k == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    FAIL() << "expected a failure to start a thread";
  } catch (const mivra::ResourceError& e) {
    EXPECT_NE(std::string(e.what()).find("Could not start worker thread 4 of 4"), std::string::npos) << e.what();
  }
  EXPECT_EQ(asked, 3);
  std::atomic<int> seen{0};
  me::WorkerPool pool(3);
  pool.run([&](int part) { seen += 1 << part; });
  EXPECT_EQ(seen.load(), 7);
}

TEST(AlignedBuffer, GivesZeroedStorageOnA64ByteBoundary) {
  me::AlignedBuffer buffer;
  for (const std::size_t count : {1U, 7U, 8U, 100U, 1001U}) {
    double* data = buffer.reserve(count);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 64, 0U) << count;
    bool zero = true;
    for (std::size_t i = 0; i < count; ++i) zero = zero && data[i] == 0.0;
    EXPECT_TRUE(zero) << count;
    for (std::size_t i = 0; i < count; ++i) data[i] = 1.5;  // storage grown by the next reserve is zeroed again
  }
}
