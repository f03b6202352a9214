// SHAP interaction values of the engine against the Shapley interaction
// index enumerated over every subset of the model's players, on general
// trees with repeated features and zero covers, oblivious trees, a level-set
// split, feature groups and a tree too wide for the tables; their rows
// against the TreeSHAP values of the shap job; and their invariance to
// threads, blocks and chunks of rows.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/fail.h"
#include "ensemble/ensemble.h"
#include "ensemble/oblivious_levels.h"
#include "ensemble/shap_interactions.h"
#include "ensemble/split_rule.h"
#include "ensemble/tree_plan.h"
#include "interaction_enumeration.h"
#include "random_trees.h"

namespace {

// E[f | x_S] of a tree for one row, S a set of players (bit k: player k
// known), straight from the node arrays.
double game(const me::TreeNodes& t, const double* row, unsigned known, const std::vector<int>& player,
            me::SplitRule rule, int v = 0) {
  if (t.children_left[v] < 0) return t.value[v];
  const int l = t.children_left[v], r = t.children_right[v];
  if (known >> player[t.feature[v]] & 1u) {
    const std::int64_t begin = t.category_offset.empty() ? 0 : t.category_offset[v];
    const std::int64_t words = t.category_offset.empty() ? 0 : t.category_offset[v + 1] - begin;
    const bool left = me::split_goes_left(row[t.feature[v]], t.threshold[v], t.default_left[v] != 0,
                                          t.category_bits.data() + begin, words, rule);
    return game(t, row, known, player, rule, left ? l : r);
  }
  const double sum = t.cover[l] + t.cover[r];
  const double pl = sum > 0 ? t.cover[l] / sum : 0.5;
  return pl * game(t, row, known, player, rule, l) + (1 - pl) * game(t, row, known, player, rule, r);
}

// The interaction values of a model by their definition, n x P x P
// column-major: per row and tree, the game's value on every subset of all P
// players, the Shapley values and the interaction index by enumeration.
std::vector<double> brute_interactions(const me::Ensemble& model, const std::vector<double>& x, int n) {
  const int p = model.n_features;
  std::vector<int> player(p);
  for (int j = 0; j < p; ++j) player[j] = model.player.empty() ? j : model.player[j];
  const int P = model.player.empty() ? p : model.n_players;
  std::vector<double> out(static_cast<std::size_t>(n) * P * P, 0.0), row(p), v(std::size_t(1) << P);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) row[j] = x[i + n * j];
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
      for (unsigned S = 0; S < v.size(); ++S) v[S] = model.scale[t] * game(model.trees[t], row.data(), S, player, model.rule);
      add_enumerated_interactions(
          v, P, [&](int j, int k) -> double& { return out[i + static_cast<std::size_t>(n) * (j + P * k)]; });
    }
  }
  return out;
}

// n rows of p features on a grid of quarters (exact in float), about one
// value in nan_every missing.
std::vector<double> grid_rows(std::mt19937& rng, int n, int p, unsigned nan_every) {
  std::normal_distribution<double> normal;
  std::vector<double> x(static_cast<std::size_t>(n) * p);
  for (double& a : x) a = rng() % nan_every == 0 ? NAN : std::round(normal(rng) * 4) / 4;
  return x;
}

// A tree with a level-set root on feature 0 (categories 1 and 33 left) over
// a threshold split on feature 1 and a second split on feature 2.
me::TreeNodes level_set_tree() {
  me::TreeNodes t;
  t.children_left = {1, 3, 5, -1, -1, -1, -1};
  t.children_right = {2, 4, 6, -1, -1, -1, -1};
  t.feature = {0, 1, 2, -1, -1, -1, -1};
  t.threshold = {0, 0.5, -0.25, 0, 0, 0, 0};
  t.value = {0, 0, 0, 1.5, -2, 0.25, 3};
  t.cover = {10, 6, 4, 2, 4, 3, 1};
  t.default_left = {1, 0, 1, 0, 0, 0, 0};
  t.category_offset = {0, 2, 2, 2, 2, 2, 2, 2};
  t.category_bits = {1U << 1, 1U << 1};
  return t;
}

struct Case {
  const char* name;
  me::Ensemble model;
  std::vector<double> x;
  int n;
};

std::vector<Case> cases() {
  std::mt19937 rng(27);
  std::vector<Case> out;
  {
    Case c{"general trees", {}, {}, 40};
    c.model.n_features = 5;
    c.model.base_score = 0.3;
    c.model.trees = {full_tree(rng, 3, 5), full_tree(rng, 4, 5), full_tree(rng, 2, 3), full_tree(rng, 0, 5)};
    c.model.scale = {1.0, -0.5, 2.0, 1.0};
    c.x = grid_rows(rng, c.n, 5, 6);
    out.push_back(c);
  }
  {
    Case c{"oblivious trees", {}, {}, 37};
    c.model.n_features = 4;
    c.model.rule = me::SplitRule::float_le;
    c.model.trees = {random_oblivious_tree(rng, 4, 3), random_oblivious_tree(rng, 4, 4), random_oblivious_tree(rng, 2, 2)};
    c.model.scale = {1.0, 0.5, -1.5};
    c.x = grid_rows(rng, c.n, 4, 7);
    out.push_back(c);
  }
  {
    Case c{"a level-set split", {}, {}, 33};
    c.model.n_features = 4;
    c.model.trees = {level_set_tree(), full_tree(rng, 3, 4)};
    c.model.scale = {1.0, 0.75};
    c.x = grid_rows(rng, c.n, 4, 9);
    const double categories[] = {1, 33, 0, 2, 32, 1.5, -1, 64, NAN, 33.25};
    for (int i = 0; i < c.n; ++i) c.x[i] = categories[i % 10];
    out.push_back(c);
  }
  {
    Case c{"groups", {}, {}, 35};
    c.model.n_features = 6;
    c.model.player = {0, 1, 0, 2, 1, 3};
    c.model.n_players = 4;
    c.model.trees = {full_tree(rng, 4, 6), full_tree(rng, 3, 6)};
    c.model.scale = {1.0, 1.0};
    c.x = grid_rows(rng, c.n, 6, 8);
    out.push_back(c);
  }
  {
    // 31 splits over 15 features: more players than the tables take.
    Case c{"a wide tree", {}, {}, 6};
    c.model.n_features = 15;
    c.model.trees = {full_tree(rng, 5, 15), full_tree(rng, 2, 15)};
    c.model.scale = {1.0, -1.0};
    c.x = grid_rows(rng, c.n, 15, 10);
    out.push_back(c);
  }
  return out;
}

std::vector<int> identity_cols(int p) {
  std::vector<int> cols(p);
  for (int j = 0; j < p; ++j) cols[j] = j;
  return cols;
}

me::EngineOptions interaction_options(me::Kernel kernel = me::Kernel::automatic) {
  me::EngineOptions o;
  o.squared = false;
  o.shap = o.interactions = true;
  o.kernel = kernel;
  return o;
}

}  // namespace

TEST(ShapInteractions, MatchTheInteractionIndexOverEverySubsetOnEveryRoute) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const int p = c.model.n_features, P = me::result_players(c.model), n = c.n;
    const std::vector<double> want = brute_interactions(c.model, c.x, n);
    const std::vector<int> cols = identity_cols(p);
    me::EngineOptions shap_only;
    shap_only.squared = false;
    shap_only.shap = true;
    const me::EngineResult shap = me::run_ensemble(c.model, c.x.data(), n, p, cols.data(), nullptr, shap_only, nullptr);
    int table_trees = 0;
    bool wide = false;
    for (const me::TreeNodes& t : c.model.trees) {
      wide = wide || me::prepare_tree(t, 1, p, c.model.player.empty() ? nullptr : c.model.player.data(), P)
                             .features.size() > me::kMaxInteractionTablePlayers;
    }
    EXPECT_EQ(wide, std::string(c.name) == "a wide tree");
    // Every route, and the path kernel on every instruction set this machine has.
    struct Route {
      me::Kernel kernel;
      me::Isa isa;
    };
    for (const Route route : {Route{me::Kernel::automatic, me::Isa::automatic}, Route{me::Kernel::subsets, me::Isa::automatic},
                              Route{me::Kernel::pairs, me::Isa::generic}, Route{me::Kernel::pairs, me::Isa::avx2},
                              Route{me::Kernel::pairs, me::Isa::avx512}}) {
      const me::Kernel kernel = route.kernel;
      me::EngineOptions options = interaction_options(kernel);
      options.isa = route.isa;
      if (route.isa != me::Isa::automatic && route.isa != me::Isa::generic) {
        me::Ensemble probe;
        try {
          me::run_ensemble(probe, nullptr, 0, 0, nullptr, nullptr, options, nullptr);
        } catch (const mivra::Error&) {
          continue;  // not on this machine
        }
      }
      if (kernel == me::Kernel::subsets && wide) {
        EXPECT_THROW(me::run_ensemble(c.model, c.x.data(), n, p, cols.data(), nullptr, interaction_options(kernel),
                                      nullptr),
                     mivra::Error);
        continue;
      }
      const me::EngineResult res = me::run_ensemble(c.model, c.x.data(), n, p, cols.data(), nullptr, options, nullptr);
      for (const int k : res.kernel_of_tree) table_trees += k == static_cast<int>(me::TreeKernel::subsets);
      if (wide && kernel == me::Kernel::automatic) {
        EXPECT_EQ(res.kernel_of_tree[0], static_cast<int>(me::TreeKernel::paths));
      }
      ASSERT_EQ(res.shap_interactions.size(), want.size());
      double scale = 0.0;
      for (const double w : want) scale = std::max(scale, std::fabs(w));
      ASSERT_GT(scale, 0.1);
      for (std::size_t e = 0; e < want.size(); ++e) {
        ASSERT_NEAR(res.shap_interactions[e], want[e], 1e-12 * (1 + scale)) << "entry " << e;
      }
      // Symmetric, and each row sums to the TreeSHAP values of the shap job.
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < P; ++j) {
          double sum = 0.0;
          for (int k = 0; k < P; ++k) {
            const double jk = res.shap_interactions[i + static_cast<std::size_t>(n) * (j + P * k)];
            EXPECT_EQ(jk, res.shap_interactions[i + static_cast<std::size_t>(n) * (k + P * j)]);
            sum += jk;
          }
          EXPECT_NEAR(sum, shap.shap[i + n * j], 1e-12 * (1 + scale));
          EXPECT_NEAR(res.shap[i + n * j], shap.shap[i + n * j], 1e-12 * (1 + scale));
        }
        EXPECT_EQ(res.prediction[i], shap.prediction[i]);
      }
    }
    if (!wide) EXPECT_GT(table_trees, 0);  // the tables were taken where forced, at least
  }
}

TEST(ShapInteractions, DoNotDependOnThreadsBlocksOrChunksOfRows) {
  std::mt19937 rng(5);
  me::Ensemble model;
  model.n_features = 6;
  model.trees = {full_tree(rng, 5, 6), full_tree(rng, 3, 6), full_tree(rng, 6, 6)};
  model.scale = {1.0, 0.5, 0.25};
  const int n = 1100, p = 6;
  const std::vector<double> x = grid_rows(rng, n, p, 5);
  const std::vector<int> cols = identity_cols(p);
  const me::EngineResult whole = me::run_ensemble(model, x.data(), n, p, cols.data(), nullptr, interaction_options(), nullptr);
  for (const int threads : {1, 2, 3}) {
    for (const int block_rows : {32, 96, 4096}) {
      me::EngineOptions o = interaction_options();
      o.threads = threads;
      o.block_rows = block_rows;
      EXPECT_EQ(me::run_ensemble(model, x.data(), n, p, cols.data(), nullptr, o, nullptr).shap_interactions,
                whole.shap_interactions);
    }
  }
  // Rows 1024.. as a chunk of their own: their values are the whole run's.
  const int first = 1024, rest = n - first;
  std::vector<double> part(static_cast<std::size_t>(rest) * p);
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < rest; ++i) part[i + rest * j] = x[first + i + n * j];
  }
  me::EngineOptions o = interaction_options();
  o.first_row = first;
  o.total_rows = n;
  const me::EngineResult chunk = me::run_ensemble(model, part.data(), rest, p, cols.data(), nullptr, o, nullptr);
  for (std::size_t cell = 0; cell < static_cast<std::size_t>(p) * p; ++cell) {
    for (int i = 0; i < rest; ++i) {
      ASSERT_EQ(chunk.shap_interactions[i + rest * cell], whole.shap_interactions[first + i + n * cell]);
    }
  }
}
