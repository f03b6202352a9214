// A tree of the ensemble made ready for the kernels: the nodes reachable
// from the root, renumbered in pre-order, with branch probabilities and the
// tree's own (local) feature numbering.
#pragma once

#include <vector>

#include "ensemble/ensemble.h"

namespace mivra_ensemble {

struct PreparedTree {
  int size = 0;                    // reachable nodes; node 0 is the root
  std::vector<int> left, right;    // -1 at leaves
  std::vector<int> feature;        // model feature (the column routed on), -1 at leaves
  std::vector<int> local;          // index into features, -1 at leaves
  std::vector<double> threshold, value;
  std::vector<unsigned char> default_left;
  // Cover of the node over the covers of it and its sibling (1 at the root).
  // When both children of a split have cover 0 they count one half each.
  std::vector<double> prob;
  std::vector<int> features;       // local player -> player, increasing
  int depth = 0;                   // splits on the longest path
  int leaves = 0;
  int path_features = 0;           // most distinct players on one path
  double expectation = 0.0;        // sum over leaves of value * reach probability
  int index = 0;                   // 0-based position of the tree in the model
};

// Checks tree t (1-based in messages) against p features and keeps its
// reachable part. player maps each feature to its player (null: features
// are the players; then players == p). Fails with a message naming the tree
// and the problem.
PreparedTree prepare_tree(const TreeNodes& tree, int t, int p, const int* player = nullptr, int players = 0);

}  // namespace mivra_ensemble
