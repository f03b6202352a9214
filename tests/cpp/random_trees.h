// Random trees for the tests of the samplers: full trees with zero covers,
// a row's decisions in lane 0, and v(S) by its definition.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "ensemble/ensemble.h"
#include "ensemble/tree_prep.h"

namespace me = mivra_ensemble;

// A full tree of the given depth over p features with random covers (some
// zero) and NaN-free rows.
inline me::TreeNodes full_tree(std::mt19937& rng, int depth, int p) {
  std::normal_distribution<double> normal;
  me::TreeNodes t;
  const int internal = (1 << depth) - 1, nodes = (1 << (depth + 1)) - 1;
  for (int v = 0; v < nodes; ++v) {
    const bool leaf = v >= internal;
    t.children_left.push_back(leaf ? -1 : 2 * v + 1);
    t.children_right.push_back(leaf ? -1 : 2 * v + 2);
    t.feature.push_back(leaf ? -1 : static_cast<int>(rng() % p));
    t.threshold.push_back(std::round(normal(rng) * 2) / 2);
    t.value.push_back(leaf ? normal(rng) : 0.0);
    t.cover.push_back(rng() % 5 == 0 ? 0.0 : 1.0 + rng() % 4);
    t.default_left.push_back(1);
  }
  return t;
}

// Lane 0's decisions at every prepared node.
inline std::vector<unsigned> lane_masks(const me::PreparedTree& tree, const double* row) {
  std::vector<unsigned> masks(tree.size, 0);
  for (int u = 0; u < tree.size; ++u) {
    if (tree.left[u] >= 0) masks[u] = row[tree.feature[u]] <= tree.threshold[u] ? 1u : 0u;
  }
  return masks;
}

// v(S) of the prepared tree by its definition; S over local players.
inline double value(const me::PreparedTree& tree, const std::vector<unsigned>& masks, unsigned known, int u = 0) {
  if (tree.left[u] < 0) return tree.value[u];
  if (known >> tree.local[u] & 1u) return value(tree, masks, known, masks[u] ? tree.left[u] : tree.right[u]);
  return tree.prob[tree.left[u]] * value(tree, masks, known, tree.left[u]) +
         tree.prob[tree.right[u]] * value(tree, masks, known, tree.right[u]);
}
