// Models with one output per class: a K-class model is K one-output models
// run side by side, tree t adding to output tree_class[t]. Its predictions
// and TreeSHAP values equal those of each class's trees on their own, and its
// squared-error shares (each class's trees meeting that class's residual)
// are the sum of theirs, for any thread count and block size.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "ensemble/ensemble.h"
#include "random_trees.h"

namespace {

struct ClassCase {
  me::Ensemble model;                  // K outputs
  std::vector<me::Ensemble> per_class; // each class's trees alone
  std::vector<double> x, y;            // n x p; n x K
  int n = 0;
};

ClassCase random_class_case(unsigned seed, int K, int trees, int n, int p) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  ClassCase c;
  c.n = n;
  c.model.n_features = p;
  c.model.n_classes = K;
  for (int k = 0; k < K; ++k) c.model.class_base.push_back(normal(rng));
  c.model.base_score = c.model.class_base[0];
  c.per_class.resize(static_cast<std::size_t>(K));
  for (int k = 0; k < K; ++k) {
    c.per_class[k].n_features = p;
    c.per_class[k].base_score = c.model.class_base[k];
  }
  for (int t = 0; t < trees; ++t) {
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
  for (double& v : c.x) v = std::round(normal(rng) * 4) / 4;
  c.y.resize(static_cast<std::size_t>(n) * K);
  for (double& v : c.y) v = normal(rng);
  return c;
}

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
      for (int k = 0; k < K; ++k) alone.push_back(run(c.per_class[k], c, c.y.data() + n * k, rule, 1, 4096));
      for (int threads : {1, 2}) {
        for (int block_rows : {64, 4096}) {
          SCOPED_TRACE(testing::Message() << "seed " << seed << " threads " << threads << " block " << block_rows);
          const me::EngineResult r = run(c.model, c, c.y.data(), rule, threads, block_rows);
          ASSERT_EQ(r.prediction.size(), static_cast<std::size_t>(n * K));
          ASSERT_EQ(r.shap.size(), static_cast<std::size_t>(n * p * K));
          ASSERT_EQ(r.baselines.size(), static_cast<std::size_t>(K));
          std::vector<double> loss_sum(p, 0.0), row_loss(static_cast<std::size_t>(n) * p, 0.0);
          for (int k = 0; k < K; ++k) {
            EXPECT_EQ(r.baselines[k], alone[k].baseline);
            for (int i = 0; i < n; ++i) EXPECT_EQ(r.prediction[n * k + i], alone[k].prediction[i]);
            for (int i = 0; i < n * p; ++i) EXPECT_EQ(r.shap[static_cast<std::size_t>(n) * p * k + i], alone[k].shap[i]);
            for (int j = 0; j < p; ++j) loss_sum[j] += alone[k].loss_sum[j];
            for (int i = 0; i < n * p; ++i) row_loss[i] += alone[k].row_loss[i];
          }
          EXPECT_EQ(r.baseline, r.baselines[0]);
          for (int j = 0; j < p; ++j) EXPECT_NEAR(r.loss_sum[j], loss_sum[j], 1e-9 * (1 + std::abs(loss_sum[j])));
          for (int i = 0; i < n * p; ++i) EXPECT_NEAR(r.row_loss[i], row_loss[i], 1e-12);
        }
      }
    }
  }
}

TEST(Multiclass, PredictionsAloneAddEachTreeToItsClass) {
  const int K = 4, p = 5, n = 200;
  const ClassCase c = random_class_case(7, K, 9, n, p);
  me::EngineOptions o;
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

}  // namespace
