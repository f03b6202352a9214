// Random trees for the tests of the samplers: full trees with zero covers,
// a row's decisions in lane 0, and v(S) by its definition.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "ensemble/ensemble.h"
#include "ensemble/oblivious_levels.h"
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

// An oblivious tree of the given depth over p features: one random feature
// and border (on quarters) per level, normal leaf values, and about one leaf
// in `empty_every` with cover 0; missing values go right for the features
// marked in nan_right (empty: none).
inline me::TreeNodes random_oblivious_tree(std::mt19937& rng, int p, int depth,
                                           std::vector<unsigned char> nan_right = {}, int empty_every = 3) {
  std::normal_distribution<double> normal;
  const int m = (2 << depth) - 1, leaves = 1 << depth;
  std::vector<int> feature(m, -1);
  std::vector<double> border(m, 0.0), cover(m, 0.0), value(m, 0.0);
  for (int k = 0; k < depth; ++k) {
    const int f = static_cast<int>(rng() % p);
    const double b = std::round(normal(rng) * 4) / 4;
    for (int h = (1 << k) - 1; h < (2 << k) - 1; ++h) {
      feature[h] = f;
      border[h] = b;
    }
  }
  for (int c = 0; c < leaves; ++c) {
    value[leaves - 1 + c] = normal(rng);
    cover[leaves - 1 + c] = rng() % empty_every == 0 ? 0.0 : 1.0 + rng() % 7;
  }
  for (int h = leaves - 2; h >= 0; --h) cover[h] = cover[2 * h + 1] + cover[2 * h + 2];
  if (nan_right.empty()) nan_right.assign(static_cast<std::size_t>(p), 0);
  return me::oblivious_tree_nodes(depth, feature, border, cover, value, nan_right, 1);
}
