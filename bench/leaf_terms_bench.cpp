// Time of the leaf terms for every leaf of 200 symmetric trees of depth 6
// over 50 features: the leaf-term work of one routine call when all leaves
// are reached (as with 100,000 rows).
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "catboost/catboost_core.h"
#include "random_symmetric_tree.h"

int main() {
  const int n_trees = 200, depth = 6, n_features = 50;
  std::mt19937 rng(1);
  std::vector<ObliviousTree> trees;
  for (int i = 0; i < n_trees; ++i) trees.push_back(random_tree(rng, depth, n_features, 1.0));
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
