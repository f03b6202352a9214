// Interaction shares of the squared error's tree games on trees wider than
// the subset tables take (the programs' route): against the Shapley
// interaction index enumerated over every subset of the model's players
// under the sequential and symmetric rules (on every instruction set), against the tables' route on
// narrower trees (general, oblivious, a pair program streamed), rows
// summing to the shares, and the same sums for any threads or blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/fail.h"
#include "ensemble/ensemble.h"
#include "ensemble/interaction_games.h"
#include "ensemble/oblivious_levels.h"
#include "ensemble/tree_plan.h"
#include "interaction_enumeration.h"
#include "random_trees.h"

namespace {

// E[f | x_S] of a tree for one row straight from its node arrays (threshold
// splits, features as players).
double tree_game(const me::TreeNodes& t, const double* row, unsigned known, int v = 0) {
  if (t.children_left[v] < 0) return t.value[v];
  const int l = t.children_left[v], r = t.children_right[v];
  if (known >> t.feature[v] & 1u) return tree_game(t, row, known, row[t.feature[v]] <= t.threshold[v] ? l : r);
  const double sum = t.cover[l] + t.cover[r];
  const double pl = sum > 0 ? t.cover[l] / sum : 0.5;
  return pl * tree_game(t, row, known, l) + (1 - pl) * tree_game(t, row, known, r);
}

// The interaction shares by their definition, P x P column-major summed
// over the rows: per row and tree the game v(S) = (rho - w (E[f | x_S] -
// E f))^2 over every subset of all P players, rho the residual the tree
// meets under the rule, its interaction index and Shapley values by
// enumeration; half the index off the diagonal, the main effect on it.
std::vector<double> brute_shares(const me::Ensemble& model, const std::vector<double>& x, const std::vector<double>& y,
                                 int n, me::TreeRule rule) {
  const int P = model.n_features, T = static_cast<int>(model.trees.size());
  std::vector<double> out(static_cast<std::size_t>(P) * P, 0.0), row(P), v(std::size_t(1) << P);
  const unsigned all = (1u << P) - 1u;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < P; ++j) row[j] = x[i + n * j];
    std::vector<double> mean(T), output(T);
    double baseline = model.base_score, prediction = model.base_score;
    for (int t = 0; t < T; ++t) {
      mean[t] = tree_game(model.trees[t], row.data(), 0u);
      output[t] = tree_game(model.trees[t], row.data(), all);
      baseline += model.scale[t] * mean[t];
      prediction += model.scale[t] * output[t];
    }
    double rho = y[i] - baseline;
    for (int t = 0; t < T; ++t) {
      const double w = model.scale[t];
      const double meets = rule == me::TreeRule::symmetric
                               ? y[i] - 0.5 * (prediction + baseline) + 0.5 * w * (output[t] - mean[t])
                               : rho;
      for (unsigned S = 0; S < v.size(); ++S) {
        const double d = meets - w * (tree_game(model.trees[t], row.data(), S) - mean[t]);
        v[S] = d * d;
      }
      rho -= w * (output[t] - mean[t]);
      add_enumerated_interactions(v, P, [&](int j, int k) -> double& { return out[j + static_cast<std::size_t>(P) * k]; });
    }
  }
  return out;
}

std::vector<double> rows_of(std::mt19937& rng, int n, int p) {
  std::normal_distribution<double> normal;
  std::vector<double> x(static_cast<std::size_t>(n) * p);
  for (double& a : x) a = std::round(normal(rng) * 4) / 4;
  return x;
}

std::vector<int> identity_cols(int p) {
  std::vector<int> cols(p);
  for (int j = 0; j < p; ++j) cols[j] = j;
  return cols;
}

me::EngineOptions share_options(me::TreeRule rule, me::Kernel kernel = me::Kernel::automatic) {
  me::EngineOptions o;
  o.squared = o.interactions = true;
  o.method = me::Method::exact;
  o.tree_rule = rule;
  o.kernel = kernel;
  return o;
}

double largest(const std::vector<double>& a) {
  double m = 0.0;
  for (const double e : a) m = std::max(m, std::fabs(e));
  return m;
}

// Each row of the matrix sums to its player's share.
void expect_rows_sum_to_shares(const me::EngineResult& r, int P) {
  const double tol = 1e-12 * (1.0 + largest(r.loss_sum));
  for (int j = 0; j < P; ++j) {
    double sum = 0.0;
    for (int k = 0; k < P; ++k) {
      sum += r.interaction_sum[j + static_cast<std::size_t>(P) * k];
      EXPECT_NEAR(r.interaction_sum[j + static_cast<std::size_t>(P) * k],
                  r.interaction_sum[k + static_cast<std::size_t>(P) * j], tol);
    }
    EXPECT_NEAR(sum, r.loss_sum[j], tol);
  }
}

}  // namespace

TEST(RsqInteractions, WideTreesMatchTheInteractionIndexOverEverySubset) {
  std::mt19937 rng(13);
  me::Ensemble model;
  const int p = 15, n = 3;
  model.n_features = p;
  model.base_score = 0.25;
  model.trees = {full_tree(rng, 6, p), full_tree(rng, 7, p), full_tree(rng, 3, p)};
  model.scale = {1.0, -0.5, 0.75};
  const std::vector<double> x = rows_of(rng, n, p);
  const std::vector<double> y = {0.5, -1.25, 2.0};
  const std::vector<int> cols = identity_cols(p);
  int widest = 0;
  for (const me::TreeNodes& t : model.trees) {
    widest = std::max(widest, static_cast<int>(me::prepare_tree(t, 1, p, nullptr, p).features.size()));
  }
  ASSERT_GT(widest, me::kMaxInteractionTreePlayers);
  for (const me::TreeRule rule : {me::TreeRule::sequential, me::TreeRule::symmetric}) {
    SCOPED_TRACE(rule == me::TreeRule::symmetric ? "symmetric" : "sequential");
    const std::vector<double> want = brute_shares(model, x, y, n, rule);
    const double scale = largest(want);
    ASSERT_GT(scale, 0.01);
    // The program kernel of every instruction set this machine has.
    for (const me::Isa isa : {me::Isa::generic, me::Isa::avx2, me::Isa::avx512}) {
      me::EngineOptions o = share_options(rule);
      o.isa = isa;
      if (isa != me::Isa::generic) {
        try {
          me::run_ensemble(me::Ensemble{}, nullptr, 0, 0, nullptr, nullptr, o, nullptr);
        } catch (const mivra::Error&) {
          continue;  // not on this machine
        }
      }
      const me::EngineResult r = me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), o, nullptr);
      ASSERT_EQ(r.interaction_sum.size(), want.size());
      for (std::size_t e = 0; e < want.size(); ++e) EXPECT_NEAR(r.interaction_sum[e], want[e], 1e-11 * scale) << e;
      expect_rows_sum_to_shares(r, p);
    }
    // Asking for the tables of a tree this wide is refused.
    EXPECT_THROW(me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(),
                                  share_options(rule, me::Kernel::subsets), nullptr),
                 mivra::Error);
  }
}

TEST(RsqInteractions, ProgramsAgreeWithTablesOnNarrowTrees) {
  std::mt19937 rng(8);
  const int p = 9, n = 300;
  struct Case {
    const char* name;
    me::Ensemble model;
    std::int64_t budget;  // small: the pair programs are streamed
  };
  std::vector<Case> cases;
  {
    Case c{"general trees", {}, std::int64_t(1) << 30};
    c.model.trees = {full_tree(rng, 5, p), full_tree(rng, 6, 7), full_tree(rng, 2, p), full_tree(rng, 0, p)};
    cases.push_back(c);
  }
  {
    Case c{"streamed pair programs", {}, 40000};
    c.model.trees = {full_tree(rng, 6, p), full_tree(rng, 5, p)};
    cases.push_back(c);
  }
  {
    Case c{"oblivious trees", {}, std::int64_t(1) << 30};
    for (int depth : {3, 5}) c.model.trees.push_back(random_oblivious_tree(rng, p, depth, {}, 4));
    c.model.rule = me::SplitRule::float_le;
    cases.push_back(c);
  }
  const std::vector<double> x = rows_of(rng, n, p);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = x[i] - 0.5 * x[i + n] + 0.1 * (i % 7);
  const std::vector<int> cols = identity_cols(p);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.model.n_features = p;
    c.model.scale.assign(c.model.trees.size(), 0.5);
    for (const me::TreeRule rule : {me::TreeRule::sequential, me::TreeRule::symmetric, me::TreeRule::replay}) {
      me::EngineOptions tables = share_options(rule, me::Kernel::subsets), programs = share_options(rule, me::Kernel::pairs);
      programs.memory_budget = c.budget;
      const me::EngineResult a = me::run_ensemble(c.model, x.data(), n, p, cols.data(), y.data(), tables, nullptr);
      const me::EngineResult b = me::run_ensemble(c.model, x.data(), n, p, cols.data(), y.data(), programs, nullptr);
      if (c.budget < (1 << 20)) {
        EXPECT_EQ(b.kernel_of_tree[0], static_cast<int>(me::TreeKernel::streamed_pairs));
      } else {
        EXPECT_EQ(b.kernel_of_tree[0], static_cast<int>(me::TreeKernel::pairs));
      }
      const double scale = largest(a.interaction_sum);
      ASSERT_GT(scale, 0.1);
      for (std::size_t e = 0; e < a.interaction_sum.size(); ++e) {
        EXPECT_NEAR(b.interaction_sum[e], a.interaction_sum[e], 1e-12 * scale) << e;
        EXPECT_NEAR(b.interaction_sumsq[e], a.interaction_sumsq[e], 1e-11 * largest(a.interaction_sumsq)) << e;
      }
      expect_rows_sum_to_shares(b, p);
    }
  }
}

TEST(RsqInteractions, ProgramsDoNotDependOnThreadsBlocksOrChunksOfRows) {
  std::mt19937 rng(21);
  me::Ensemble model;
  const int p = 16, n = 1100;
  model.n_features = p;
  model.trees = {full_tree(rng, 6, p), full_tree(rng, 4, p)};
  model.scale = {1.0, 0.5};
  const std::vector<double> x = rows_of(rng, n, p);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = x[i + 2 * n] + 0.25 * (i % 5);
  const std::vector<int> cols = identity_cols(p);
  for (const std::int64_t budget : {std::int64_t(1) << 30, std::int64_t(60000)}) {
    me::EngineOptions o = share_options(me::TreeRule::sequential);
    o.memory_budget = budget;
    const me::EngineResult whole = me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), o, nullptr);
    ASSERT_GT(largest(whole.interaction_sum), 0.0);
    for (const int threads : {1, 2}) {
      for (const int block_rows : {32, 96, 4096}) {
        me::EngineOptions b = o;
        b.threads = threads;
        b.block_rows = block_rows;
        const me::EngineResult r = me::run_ensemble(model, x.data(), n, p, cols.data(), y.data(), b, nullptr);
        EXPECT_EQ(r.unit_interaction_sum, whole.unit_interaction_sum);
        EXPECT_EQ(r.interaction_sumsq, whole.interaction_sumsq);
      }
    }
    // Rows 1024.. as a chunk of their own: its unit is the whole run's last.
    const int first = 1024, rest = n - first;
    std::vector<double> part(static_cast<std::size_t>(rest) * p);
    for (int j = 0; j < p; ++j) {
      for (int i = 0; i < rest; ++i) part[i + rest * j] = x[first + i + n * j];
    }
    me::EngineOptions c = o;
    c.first_row = first;
    c.total_rows = n;
    const me::EngineResult chunk = me::run_ensemble(model, part.data(), rest, p, cols.data(), y.data() + first, c, nullptr);
    const std::size_t PP = static_cast<std::size_t>(p) * p;
    for (std::size_t cell = 0; cell < PP; ++cell) {
      EXPECT_EQ(chunk.unit_interaction_sum[cell], whole.unit_interaction_sum[1 + 2 * cell]);
    }
  }
}
