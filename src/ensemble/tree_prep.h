// A tree of the ensemble made ready for the kernels: the nodes reachable
// from the root, renumbered in pre-order, with branch probabilities and the
// tree's own (local) feature numbering.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "ensemble/ensemble.h"
#include "ensemble/split_rule.h"
#include "ensemble/oblivious_levels.h"

namespace mivra_ensemble {

struct PreparedTree {
  int size = 0;                    // reachable nodes; node 0 is the root
  std::vector<int> left, right;    // -1 at leaves
  std::vector<int> feature;        // model feature (the column routed on), -1 at leaves
  std::vector<int> local;          // index into features, -1 at leaves
  std::vector<double> threshold, value;
  std::vector<unsigned char> default_left;
  // Category sets of the reachable nodes as in TreeNodes: node u's words are
  // set_bits[set_offset[u] .. set_offset[u + 1]); empty when no node has one.
  std::vector<std::int64_t> set_offset;
  std::vector<std::uint32_t> set_bits;
  // Cover of the node over the covers of it and its sibling (1 at the root).
  // When both children of a split have cover 0 they count one half each.
  std::vector<double> prob;
  std::vector<int> features;       // local player -> player, increasing
  int depth = 0;                   // splits on the longest path
  int leaves = 0;
  int path_features = 0;           // most distinct players on one path
  double expectation = 0.0;        // sum over leaves of value * reach probability
  int index = 0;                   // 0-based position of the tree in the model
  ObliviousLevels levels;          // depth -1 unless every level shares its split
};

// Left or right at split node u of a prepared tree for a row's value.
inline bool node_goes_left(const PreparedTree& tree, int u, double value, SplitRule rule) {
  const std::int64_t begin = tree.set_offset.empty() ? 0 : tree.set_offset[u];
  const std::int64_t words = tree.set_offset.empty() ? 0 : tree.set_offset[u + 1] - begin;
  return split_goes_left(value, tree.threshold[u], tree.default_left[u] != 0, tree.set_bits.data() + begin, words,
                         rule);
}

// Checks tree t (1-based in messages) against p features and keeps its
// reachable part. player maps each feature to its player (null: features
// are the players; then players == p). Fails with a message naming the tree
// and the problem.
PreparedTree prepare_tree(const TreeNodes& tree, int t, int p, const int* player = nullptr, int players = 0);

// The tree less its expectation, f - E f: every leaf's value (and a
// oblivious tree's leaf values) minus tree.expectation, whose own
// expectation is then 0. The squared-error games are planned on it, so that
// their squared terms are formed from deviations and a large level of the
// leaves costs no digits.
PreparedTree centred_tree(const PreparedTree& tree);

}  // namespace mivra_ensemble
