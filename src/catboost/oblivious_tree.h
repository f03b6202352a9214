// One CatBoost symmetric ("oblivious") tree: every level shares one split.
//
// Nodes are in heap order: level k holds nodes 2^k - 1 .. 2^(k+1) - 2, the
// children of node l are 2l + 1 and 2l + 2, and the leaf at position c is
// node 2^D - 1 + c. A row's leaf index sets bit D - 1 - k when the row goes
// right at level k, so level 0 is the most significant bit.
#pragma once

#include <vector>

struct ObliviousTree {
  std::vector<int> children_left;
  std::vector<int> children_right;
  std::vector<int> feature;
  std::vector<double> threshold;
  std::vector<double> n_node_samples;
  std::vector<double> value;
  int max_depth = 0;
  int node_count = 0;
};

// The split of each level, read from the level's first node.
struct LevelSplits {
  std::vector<int> feature;
  std::vector<double> threshold;
};

// Requires 0 <= max_depth and arrays long enough for the heap layout.
LevelSplits level_splits(const ObliviousTree& tree);

// Leaf index of every row of a column-major n_rows-row block: bit D - 1 - k is
// set when x(i, f(k)) > t(k) (strict; NaN goes left). Requires every level
// feature to be a column of x. `leaf` is resized to n_rows.
void leaf_indices_of_rows(const LevelSplits& splits, const double* x, int n_rows,
                          std::vector<int>& leaf);
