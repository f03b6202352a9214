// Small symmetric trees for the CatBoost unit tests.
#pragma once

#include <cstddef>
#include <vector>

#include "catboost/oblivious_tree.h"

// A valid heap-ordered tree with the given level splits and leaf outputs.
// `cover` holds one cover per node when it has 2^(D+1) - 1 entries; with 2^D
// entries it holds the leaf covers and every parent gets the sum of its
// children.
inline ObliviousTree make_symmetric_tree(const std::vector<int>& level_feature,
                                         const std::vector<double>& level_threshold,
                                         const std::vector<double>& leaf_value,
                                         const std::vector<double>& cover) {
  ObliviousTree tree;
  const int depth = static_cast<int>(level_feature.size());
  const int n_leaves = 1 << depth;
  const int n_nodes = 2 * n_leaves - 1;
  tree.max_depth = depth;
  tree.node_count = n_nodes;
  tree.children_left.assign(n_nodes, -1);
  tree.children_right.assign(n_nodes, -1);
  tree.feature.assign(n_nodes, 0);
  tree.threshold.assign(n_nodes, 0.0);
  tree.value.assign(n_nodes, 0.0);
  tree.n_node_samples.assign(n_nodes, 0.0);
  for (int k = 0; k < depth; ++k) {
    for (int l = (1 << k) - 1; l < (2 << k) - 1; ++l) {
      tree.children_left[l] = 2 * l + 1;
      tree.children_right[l] = 2 * l + 2;
      tree.feature[l] = level_feature[k];
      tree.threshold[l] = level_threshold[k];
    }
  }
  for (int c = 0; c < n_leaves; ++c) tree.value[n_leaves - 1 + c] = leaf_value[c];
  if (static_cast<int>(cover.size()) == n_nodes) {
    tree.n_node_samples = cover;
  } else {
    for (int c = 0; c < n_leaves; ++c) tree.n_node_samples[n_leaves - 1 + c] = cover[c];
    for (int l = n_leaves - 2; l >= 0; --l) {
      tree.n_node_samples[l] = tree.n_node_samples[2 * l + 1] + tree.n_node_samples[2 * l + 2];
    }
  }
  return tree;
}
