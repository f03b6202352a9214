// Time of the leaf terms for every leaf of 200 symmetric trees of depth 6
// over 50 features: the leaf-term work of one routine call when all leaves
// are reached (as with 100,000 rows).
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "catboost/catboost_core.h"

int main() {
  const int n_trees = 200, depth = 6, n_features = 50;
  std::mt19937 rng(1);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> cover(1.0, 100.0);
  std::vector<ObliviousTree> trees(n_trees);
  for (ObliviousTree& t : trees) {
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
      const double thr = normal(rng);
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
  }
  std::vector<int> features;
  std::vector<double> t0, t2;
  double sink = 0.0, best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    for (const ObliviousTree& t : trees) {
      for (int leaf = 0; leaf < (1 << depth); ++leaf) {
        catboost_leaf_T0_T2_compact(t, leaf, n_features, features, t0, t2);
        if (!t0.empty()) sink += t0[0];
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  const int calls = n_trees * (1 << depth);
  std::printf("leaf terms: %d calls (all leaves of %d trees, depth %d) in %.4f s, %.2f us per call (checksum %.6g)\n",
              calls, n_trees, depth, best, 1e6 * best / calls, sink);
  return 0;
}
