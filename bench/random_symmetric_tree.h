// Random complete symmetric trees for the CatBoost benchmarks: one random
// split per level (threshold normal with the given spread), leaf covers
// uniform on [1, 100] with internal covers their sums, small leaf values.
#pragma once

#include <random>

#include "catboost/oblivious_tree.h"

inline ObliviousTree random_tree(std::mt19937& rng, int depth, int n_features, double threshold_sd) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> cover(1.0, 100.0);
  ObliviousTree t;
  const int n_leaves = 1 << depth, n_nodes = 2 * n_leaves - 1;
  t.max_depth = depth;
  t.node_count = n_nodes;
  t.children_left.assign(n_nodes, -1);
  t.children_right.assign(n_nodes, -1);
  t.feature.assign(n_nodes, -1);
  t.threshold.assign(n_nodes, 0.0);
  t.n_node_samples.assign(n_nodes, 0.0);
  t.value.assign(n_nodes, 0.0);
  for (int k = 0; k < depth; ++k) {
    const int f = static_cast<int>(rng() % n_features);
    const double thr = threshold_sd * normal(rng);
    for (int l = (1 << k) - 1; l < (2 << k) - 1; ++l) {
      t.children_left[l] = 2 * l + 1;
      t.children_right[l] = 2 * l + 2;
      t.feature[l] = f;
      t.threshold[l] = thr;
    }
  }
  for (int l = n_leaves - 1; l < n_nodes; ++l) {
    t.n_node_samples[l] = cover(rng);
    t.value[l] = 0.05 * normal(rng);
  }
  for (int l = n_leaves - 2; l >= 0; --l) {
    t.n_node_samples[l] = t.n_node_samples[2 * l + 1] + t.n_node_samples[2 * l + 2];
  }
  return t;
}
