// Symmetric (oblivious) trees in the engine: every node of a level splits on
// one feature at one border. Nodes are in heap layout: level k holds nodes
// 2^k - 1 .. 2^(k+1) - 2, the children of node h are 2h + 1 and 2h + 2, and
// leaf c is node 2^D - 1 + c, so a row's leaf index sets bit D - 1 - k when
// it goes right at level k.
//
// Such a tree enters the engine as the general tree it is (TreeNodes, float
// rule "left when float(x) <= float(border)"), marked with its depth. Where
// its levels do share their splits, a row's branch at every node is fixed by
// its leaf, so its TreeSHAP values and squared-prediction terms depend on the
// leaf alone: the per-leaf kernel computes them once per leaf.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/ensemble.h"

namespace mivra_ensemble {

// A oblivious tree of depth 0..29 as node arrays (each at least 2^(D+1) - 1
// long; entries past the heap are ignored, and so are the features and
// borders of leaves). A missing value goes where the oblivious input sends
// it: read as +Inf when nan_right[f] is set for its feature f, else as -Inf
// (nan_right may be empty: all left). t is 1-based, for messages.
TreeNodes oblivious_tree_nodes(int depth, const std::vector<int>& feature, const std::vector<double>& border,
                               const std::vector<double>& cover, const std::vector<double>& value,
                               const std::vector<unsigned char>& nan_right, int t);

// The levels of a prepared oblivious tree; depth -1 when the tree is not
// oblivious or a level's nodes do not share one split.
struct ObliviousLevels {
  int depth = -1;
  std::vector<int> node;            // prepared node of each level's first split: its routing
  std::vector<int> local;           // local player of each level
  std::vector<double> prob_left;    // per internal heap node, the prepared tree's branch probabilities
  std::vector<double> prob_right;
  std::vector<double> leaf_value;   // per leaf index
};

struct PreparedTree;

// Fills tree.levels from the original nodes; prepared_of[v] is the prepared
// index of original node v.
void describe_oblivious_levels(const TreeNodes& nodes, const std::vector<int>& prepared_of, PreparedTree& tree);

}  // namespace mivra_ensemble
