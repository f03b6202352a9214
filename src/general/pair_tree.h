// The product tree of a general tree with itself.
//
// Pair node (u, v) stands for position u in the first copy of the tree and v
// in the second; its root-to-leaf paths are the concatenations of the path to
// leaf a with the path to leaf b, so the square of the prediction is a sum
// over its leaf pairs. A pair node splits where u splits, and once u is
// terminal, where v splits. Nodes are numbered in pre-order.
//
// Every routine here works with explicit stacks: the product tree is up to
// twice as deep as the tree, and a degenerate tree must not exhaust the C
// stack.
#pragma once

#include <cstdint>
#include <vector>

#include "general/tree_summary.h"

struct PairNode {
  int left = -1;            // -1 at a leaf pair
  int right = -1;
  int feature = -1;         // split feature of the splitting tree node
  double threshold = 0.0;
  int default_left = 0;
  bool xgboost_split = false;
  double inv_weight = 1.0;  // 1 / sample_weight of the tree node entered; 0 if not positive finite
  double pair_value = 0.0;  // init_prediction[a] * init_prediction[b] at a leaf pair
};

// Per-node arrays read by the walk, M entries each.
struct PairTree {
  int size = 0;   // M, the number of pair nodes
  int depth = 0;  // D, edges on the longest root-to-leaf pair path
  std::vector<int> left, right, feature, default_left;
  std::vector<double> threshold;
  std::vector<unsigned char> xgboost_split;
  std::vector<double> pair_value;
  // The pair node most recently entered through a split on the same feature
  // above this one; -1 when the feature was not split on before.
  std::vector<int> prev_same;
  // Product of inv_weight over the nodes entered through splits on this
  // node's feature along the path, this node included (1 at the root).
  std::vector<double> cum_inv_weight;
  // Leaf pair: distinct features split on along its path; internal: the
  // larger count of its children.
  std::vector<int> feature_count;
};

// N + K * (N - 1) for the N nodes reachable from the root, K of them
// terminal. The tree must satisfy check_tree_structure.
std::int64_t pair_node_count(const TreeSummary& summary);

// Appends pair node (u, v) and its subtree to nodes in pre-order; returns
// the index of (u, v).
int build_pair_tree(const TreeSummary& summary, int u, int v, std::vector<PairNode>& nodes);

// Edges on the longest path from pair node i down to a leaf pair.
int pair_tree_depth(const std::vector<PairNode>& nodes, int i);

// Fills prev_same, cum_inv_weight and feature_count of arrays for the
// subtree of i, entered through a split on feature f (-1 for the root), with
// feature_slots > every feature index in nodes. Returns feature_count(i).
int annotate_pair_tree(const std::vector<PairNode>& nodes, int i, int f, int feature_slots,
                       PairTree& arrays);

// The annotated product tree of a validated tree. Fails with a clear message
// when it has more than 2^31 - 1 nodes or cannot be allocated.
PairTree make_pair_tree(const TreeSummary& summary);
