// Models with one output per class: a K-class model is K one-output models
// run side by side, tree t adding to output tree_class[t]. Its predictions
// and TreeSHAP values equal those of each class's trees on their own, and its
// squared-error shares (each class's trees meeting that class's residual)
// are the sum of theirs, for any thread count and block size.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "ensemble/ensemble.h"
#include "ensemble/sampled.h"
#include "ensemble/tree_plan.h"
#include "ensemble/tree_prep.h"
#include "random_trees.h"

namespace {

// One random K-output model together with the same trees split into K one-output models, so a test
// can run both on the same rows. Targets are stored class after class: those of class k start at
// y.data() + n * k, which is what a one-output run is given.
struct ClassCase {
  me::Ensemble model;                  // K outputs
  std::vector<me::Ensemble> per_class; // each class's trees alone
  std::vector<double> x, y;            // n x p; n x K
  int n = 0;
};

// Each tree goes with the same scale to the joint model and to its class's own model, in the same
// relative order. The exact comparisons of predictions rest on that order, since floating-point
// sums depend on it. Classes are drawn at random, so a class may get few trees or none.
ClassCase random_class_case(unsigned seed, int K, int trees, int n, int p) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  ClassCase c;
  c.n = n;
  c.model.n_features = p;
  c.model.n_classes = K;
  for (int k = 0; k < K; ++k) c.model.class_base.push_back(normal(rng));
  // The single base score repeats that of class 0, in keeping with the later check that the
  // result's baseline equals baselines[0].
  c.model.base_score = c.model.class_base[0];
  c.per_class.resize(static_cast<std::size_t>(K));
  for (int k = 0; k < K; ++k) {
    c.per_class[k].n_features = p;
    c.per_class[k].base_score = c.model.class_base[k];
  }
  for (int t = 0; t < trees; ++t) {
    // The depth is 1 to 3. Tree, class and scale are drawn in separate statements, which fixes the
    // order of the generator's draws and so the case a seed gives.
    const me::TreeNodes tree = full_tree(rng, 1 + static_cast<int>(rng() % 3), p);
    const int k = static_cast<int>(rng() % K);
    const double scale = 0.5 + 0.1 * static_cast<double>(rng() % 5);
    c.model.trees.push_back(tree);
    c.model.scale.push_back(scale);
    c.model.tree_class.push_back(k);
    c.per_class[k].trees.push_back(tree);
    c.per_class[k].scale.push_back(scale);
  }
  c.x.resize(static_cast<std::size_t>(n) * p);
  // Rounding to quarters makes rows share feature values: a draw of 0.37 becomes 1.48, then 1,
  // then 0.25.
  for (double& v : c.x) v = std::round(normal(rng) * 4) / 4;
  c.y.resize(static_cast<std::size_t>(n) * K);
  for (double& v : c.y) v = normal(rng);
  return c;
}

// The length of y must fit the model: n values for a one-output model, n * K for the joint one.
// The rows come from the case in both uses, and the columns map each feature to itself.
me::EngineResult run(const me::Ensemble& model, const ClassCase& c, const double* y, me::TreeRule rule, int threads,
                     int block_rows) {
  me::EngineOptions o;
  o.shap = true;
  o.row_loss = true;
  o.tree_rule = rule;
  o.threads = threads;
  o.block_rows = block_rows;
  std::vector<int> cols(static_cast<std::size_t>(model.n_features));
  for (int j = 0; j < model.n_features; ++j) cols[j] = j;
  return me::run_ensemble(model, c.x.data(), c.n, model.n_features, cols.data(), y, o, nullptr);
}

TEST(Multiclass, ModelOfKClassesIsItsClassesModelsSideBySide) {
  const int K = 3, p = 5, n = 300;
  for (unsigned seed : {1u, 2u}) {
    const ClassCase c = random_class_case(seed, K, 11, n, p);
    for (me::TreeRule rule : {me::TreeRule::sequential, me::TreeRule::symmetric}) {
      // Each class alone, on one thread in one block.
      std::vector<me::EngineResult> alone;
      // With n = 300, class 2 reads its targets from offset 600. These runs are the reference for
      // all the thread and block settings below.
      for (int k = 0; k < K; ++k) alone.push_back(run(c.per_class[k], c, c.y.data() + n * k, rule, 1, 4096));
      for (int threads : {1, 2}) {
        // Blocks of 64 split the 300 rows into four full blocks and a last one of 44; 4096 keeps
        // them in one.
        for (int block_rows : {64, 4096}) {
          SCOPED_TRACE(testing::Message() << "seed " << seed << " threads " << threads << " block " << block_rows);
          const me::EngineResult r = run(c.model, c, c.y.data(), rule, threads, block_rows);
          ASSERT_EQ(r.prediction.size(), static_cast<std::size_t>(n * K));
          ASSERT_EQ(r.shap.size(), static_cast<std::size_t>(n * p * K));
          ASSERT_EQ(r.baselines.size(), static_cast<std::size_t>(K));
          // The shares have no class dimension in the joint result, so the separate models' shares
          // are added up here before comparing.
          std::vector<double> loss_sum(p, 0.0), row_loss(static_cast<std::size_t>(n) * p, 0.0);
          for (int k = 0; k < K; ++k) {
            // Baselines, predictions and SHAP values belong to one output each and must match to
            // the last bit. Class k's SHAP values fill a stretch of n * p entries: with n = 300
            // and p = 5, class 2 starts at entry 3000.
            EXPECT_EQ(r.baselines[k], alone[k].baseline);
            for (int i = 0; i < n; ++i) EXPECT_EQ(r.prediction[n * k + i], alone[k].prediction[i]);
            for (int i = 0; i < n * p; ++i) EXPECT_EQ(r.shap[static_cast<std::size_t>(n) * p * k + i], alone[k].shap[i]);
            for (int j = 0; j < p; ++j) loss_sum[j] += alone[k].loss_sum[j];
            for (int i = 0; i < n * p; ++i) row_loss[i] += alone[k].row_loss[i];
          }
          EXPECT_EQ(r.baseline, r.baselines[0]);
          // Shares are added over the classes in another order than in the joint run, so rounding
          // may differ. The tolerance for the sums over rows grows with their size.
          for (int j = 0; j < p; ++j) EXPECT_NEAR(r.loss_sum[j], loss_sum[j], 1e-9 * (1 + std::abs(loss_sum[j])));
          for (int i = 0; i < n * p; ++i) EXPECT_NEAR(r.row_loss[i], row_loss[i], 1e-12);
        }
      }
    }
  }
}

// A logit model of K outputs is K one-against-the-rest models: each class's
// trees play the binary log-loss games in order on y == k, and the rows'
// shares and interaction matrices add over the classes.
TEST(Multiclass, LogitModelOfKOutputsIsItsClassesBinaryModels) {
  const int K = 3, p = 4, n = 100;
  const ClassCase c = random_class_case(7, K, 9, n, p);
  // Targets are one class code per row here, not one column per class: rows 0, 1, 2, 3 get codes
  // 0, 1, 2, 0. The case's own y is not used.
  std::vector<double> codes(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) codes[i] = static_cast<double>(i % K);
  me::EngineOptions o;
  o.logit = true;
  o.row_loss = true;
  o.interactions = true;
  const std::vector<int> cols{0, 1, 2, 3};
  for (int threads : {1, 2}) {
    o.threads = threads;
    const me::EngineResult r = me::run_ensemble(c.model, c.x.data(), n, p, cols.data(), codes.data(), o, nullptr);
    ASSERT_EQ(r.prediction.size(), static_cast<std::size_t>(n * K));
    std::vector<double> row_loss(static_cast<std::size_t>(n) * p, 0.0), inter(p * p, 0.0);
    for (int k = 0; k < K; ++k) {
      std::vector<double> yk(static_cast<std::size_t>(n));
      // The one-against-the-rest target: for k = 2, rows 2, 5, 8 and so on get 1 and the others 0.
      for (int i = 0; i < n; ++i) yk[i] = codes[i] == k ? 1.0 : 0.0;
      const me::EngineResult a = me::run_ensemble(c.per_class[k], c.x.data(), n, p, cols.data(), yk.data(), o, nullptr);
      for (int i = 0; i < n; ++i) EXPECT_NEAR(r.prediction[n * k + i], a.prediction[i], 1e-12);
      for (int i = 0; i < n * p; ++i) row_loss[i] += a.row_loss[i];
      for (int e = 0; e < p * p; ++e) inter[e] += a.interaction_sum[e];
    }
    for (int i = 0; i < n * p; ++i) EXPECT_NEAR(r.row_loss[i], row_loss[i], 1e-12);
    for (int e = 0; e < p * p; ++e) EXPECT_NEAR(r.interaction_sum[e], inter[e], 1e-10);
  }
  // Class codes only, and no orders of the trees.
  codes[5] = 3.0;
  // With three outputs the codes are 0, 1 and 2, so a single row with code 3 must make the whole
  // run fail.
  EXPECT_THROW(me::run_ensemble(c.model, c.x.data(), n, p, cols.data(), codes.data(), o, nullptr), std::exception);
  // The code is valid again, though not the 2 that row 5 began with, so the next failure is due to
  // the symmetric rule and not to the targets.
  codes[5] = 1.0;
  o.tree_rule = me::TreeRule::symmetric;
  EXPECT_THROW(me::run_ensemble(c.model, c.x.data(), n, p, cols.data(), codes.data(), o, nullptr), std::exception);
}

TEST(Multiclass, PredictionsAloneAddEachTreeToItsClass) {
  const int K = 4, p = 5, n = 200;
  const ClassCase c = random_class_case(7, K, 9, n, p);
  me::EngineOptions o;
  // Without the squared-error game the run needs no targets, and y is passed as null.
  o.squared = false;
  std::vector<int> cols{0, 1, 2, 3, 4};
  const me::EngineResult r = me::run_ensemble(c.model, c.x.data(), n, p, cols.data(), nullptr, o, nullptr);
  ASSERT_EQ(r.prediction.size(), static_cast<std::size_t>(n * K));
  for (int k = 0; k < K; ++k) {
    const me::EngineResult a = me::run_ensemble(c.per_class[k], c.x.data(), n, p, cols.data(), nullptr, o, nullptr);
    for (int i = 0; i < n; ++i) EXPECT_EQ(r.prediction[n * k + i], a.prediction[i]);
  }
}

TEST(Multiclass, RefusesClassesOutsideTheOutputsAndMissingBaseScores) {
  const ClassCase c = random_class_case(3, 3, 4, 10, 5);
  std::vector<int> cols{0, 1, 2, 3, 4};
  me::EngineOptions o;
  o.squared = false;
  // Each case below starts from a fresh copy of the valid model and breaks one thing, so a failure
  // to throw points to one check.
  auto fails = [&](const me::Ensemble& m) {
    EXPECT_THROW(me::run_ensemble(m, c.x.data(), c.n, 5, cols.data(), nullptr, o, nullptr), std::exception);
  };
  me::Ensemble m = c.model;
  m.tree_class[2] = 3;
  fails(m);
  m = c.model;
  m.tree_class[0] = -1;
  fails(m);
  m = c.model;
  m.tree_class.pop_back();
  fails(m);
  m = c.model;
  m.class_base.pop_back();
  fails(m);
  m = c.model;
  m.class_base[1] = NAN;
  fails(m);
}

// m trees of one structure (a forest's tree read for each of its classes),
// with leaf values of their own.
std::vector<me::TreeNodes> sibling_trees(std::mt19937& rng, int m, int depth, int p) {
  std::normal_distribution<double> normal;
  const me::TreeNodes shape = full_tree(rng, depth, p);
  std::vector<me::TreeNodes> out;
  for (int i = 0; i < m; ++i) {
    me::TreeNodes t = shape;
    for (std::size_t v = 0; v < t.value.size(); ++v) {
      // A negative left child marks a leaf. Splits stay those of the shared shape, so a row takes
      // the same path in each sibling and only the value it reaches differs.
      if (t.children_left[v] < 0) t.value[v] = normal(rng);
    }
    out.push_back(t);
  }
  return out;
}

TEST(Multiclass, SiblingTreesSampledInOneWalkGiveEachTreesOwnEstimates) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  const int m = 4, p = 6;
  const std::vector<me::TreeNodes> trees = sibling_trees(rng, m, 6, p);
  std::vector<me::PreparedTree> prepared;
  std::vector<std::unique_ptr<me::TreePlan>> plans;
  std::vector<const me::SamplePlan*> sample;
  for (int i = 0; i < m; ++i) {
    prepared.push_back(me::prepare_tree(trees[i], i + 1, p));
    plans.push_back(me::make_tree_plan(me::centred_tree(prepared.back()), me::TreeKernel::sampled));
  }
  // The pointers lead into plans owned through unique_ptr, so they stay valid while that vector
  // lives, even if it grows.
  for (int i = 0; i < m; ++i) sample.push_back(&plans[i]->sample);
  const int F = static_cast<int>(prepared[0].features.size());
  // Two players have just two orders; from three on there are at least six, which leaves something
  // to sample.
  ASSERT_GT(F, 2);
  for (int r = 0; r < 5; ++r) {
    std::vector<double> row(p);
    for (double& v : row) v = std::round(normal(rng) * 2) / 2;
    // One set of masks serves all siblings, because it depends on the row and the splits and not
    // on the leaf values.
    const std::vector<unsigned> masks = lane_masks(prepared[0], row.data());
    std::vector<double> c(m);
    for (int i = 0; i < m; ++i) c[i] = 0.3 * normal(rng);
    const std::uint64_t key = me::sample_key(1, r, 0);
    me::SampleScratch s;
    std::vector<double> t2(static_cast<std::size_t>(m) * F, 0.0), var(F, 0.0);
    // Tree i's estimates go to t2 from i * F on, while var is one vector of F entries for all the
    // trees together. The key and the count of 3 must be those of the separate calls below, or the
    // draws would differ.
    me::sample_sibling_squares(prepared[0], sample.data(), m, masks.data(), 0, c.data(), key, 3, t2.data(), F,
                               var.data(), 1, s);
    for (int i = 0; i < m; ++i) {
      // A new scratch for each tree keeps anything left by the joint walk out of the separate
      // estimates.
      me::SampleScratch one;
      std::vector<double> own(F, 0.0), own_var(F, 0.0);
      me::sample_squares(prepared[i], plans[i]->sample, masks.data(), 0, c[i], key, 3, own.data(), own_var.data(), 1,
                         one);
      for (int k = 0; k < F; ++k) EXPECT_EQ(t2[static_cast<std::size_t>(i) * F + k], own[k]);
    }
    // The joint variance is checked for its sign alone; it is not compared with the separate
    // trees' variances.
    for (int k = 0; k < F; ++k) EXPECT_GE(var[k], 0.0);
  }
}

// A forest's tree read for K classes: K sibling trees in a K-class model,
// whose squares are sampled in one walk, against each class's one-tree
// model sampled alone (the same permutations: both are keyed by tree 0).
TEST(Multiclass, SiblingRunOfAKClassModelEqualsEachClassSampledAlone) {
  const int K = 3, p = 6, n = 150;
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  ClassCase c;
  c.n = n;
  c.model.n_features = p;
  c.model.n_classes = K;
  // The three values are written out for K = 3, so changing K means changing this list too.
  c.model.class_base = {0.1, -0.2, 0.3};
  c.model.base_score = 0.1;
  c.per_class.resize(K);
  const std::vector<me::TreeNodes> trees = sibling_trees(rng, K, 6, p);
  for (int k = 0; k < K; ++k) {
    // The siblings stand next to each other in the joint model, one per class, while each is tree
    // 0 of its own class's model.
    c.model.trees.push_back(trees[k]);
    c.model.scale.push_back(0.5);
    c.model.tree_class.push_back(k);
    c.per_class[k].n_features = p;
    c.per_class[k].base_score = c.model.class_base[k];
    c.per_class[k].trees.push_back(trees[k]);
    c.per_class[k].scale.push_back(0.5);
  }
  c.x.resize(static_cast<std::size_t>(n) * p);
  for (double& v : c.x) v = std::round(normal(rng) * 2) / 2;
  c.y.resize(static_cast<std::size_t>(n) * K);
  for (double& v : c.y) v = normal(rng);
  auto sampled_run = [&](const me::Ensemble& model, const double* y, int threads, int block_rows) {
    me::EngineOptions o;
    o.shap = true;
    o.row_loss = true;
    o.tree_rule = me::TreeRule::symmetric;
    o.method = me::Method::sampled;
    o.pairs = 2;
    o.threads = threads;
    o.block_rows = block_rows;
    std::vector<int> cols{0, 1, 2, 3, 4, 5};
    return me::run_ensemble(model, c.x.data(), n, p, cols.data(), y, o, nullptr);
  };
  const me::EngineResult whole = sampled_run(c.model, c.y.data(), 1, 4096);
  // The method is a request, so the kernel actually chosen is checked first. With another kernel
  // the comparisons below would say nothing about sampling siblings together.
  for (int k = 0; k < 3; ++k) ASSERT_EQ(whole.kernel_of_tree[k], static_cast<int>(me::TreeKernel::sampled));
  std::vector<double> row_loss(static_cast<std::size_t>(n) * p, 0.0);
  for (int k = 0; k < K; ++k) {
    const me::EngineResult alone = sampled_run(c.per_class[k], c.y.data() + n * k, 1, 4096);
    for (int i = 0; i < n * p; ++i) EXPECT_EQ(whole.shap[static_cast<std::size_t>(n) * p * k + i], alone.shap[i]);
    for (int i = 0; i < n * p; ++i) row_loss[i] += alone.row_loss[i];
  }
  // SHAP values are compared exactly above, but these shares are summed over the classes in a
  // different order, hence the small tolerance.
  for (int i = 0; i < n * p; ++i) EXPECT_NEAR(whole.row_loss[i], row_loss[i], 1e-12);
  for (int threads : {1, 2}) {
    // Blocks of 32 cut the 150 rows into four full blocks and one of 22.
    for (int block_rows : {32, 4096}) {
      const me::EngineResult r = sampled_run(c.model, c.y.data(), threads, block_rows);
      // Exact equality, for sums over rows too: a total that depended on how threads or blocks
      // group the additions could fail here by its last bits.
      EXPECT_EQ(r.loss_sum, whole.loss_sum);
      EXPECT_EQ(r.mc_var, whole.mc_var);
      EXPECT_EQ(r.row_loss, whole.row_loss);
    }
  }
}

}  // namespace
