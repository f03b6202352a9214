// How the engine routes the rows of a block through a tree: a group of
// kLanes rows at once (one bit per row and node), a row to its leaf, the
// rows of a block in the order of their leaves, and the rows of an oblivious
// tree level by level. Every decision goes through split_rule.h. Plain C++:
// no R headers.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/engine_block.h"
#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

// Rows of the group that starts at position start of the block (in the
// order given by the block positions `order`, or in their own order when it
// is null); spare lanes of the last group repeat its last row.
inline int group_rows(const Block& block, std::int64_t start, std::int64_t* row, const std::int64_t* order = nullptr) {
  const int valid = static_cast<int>(std::min<std::int64_t>(kLanes, block.rows - start));
  const std::int64_t first = block.first;  // a local: row[] cannot alias it
  for (int l = 0; l < kLanes; ++l) {
    const std::int64_t at = start + std::min(l, valid - 1);
    row[l] = first + (order ? order[at] : at);
  }
  return valid;
}

// The leaf that row i of the data reaches.
inline int leaf_of_row(const PreparedTree& tree, const Input& in, std::int64_t i) {
  int u = 0;
  while (tree.left[u] >= 0) {
    const double v = in.x[i + in.n * static_cast<std::int64_t>(in.cols[tree.feature[u]])];
    u = node_goes_left(tree, u, v, in.rule) ? tree.left[u] : tree.right[u];
  }
  return u;
}

// Block positions of the block's rows sorted by the leaf of the tree they
// reach (leaves in pre-order), so that a group's rows share long parts of
// their paths. count and leaf: scratch, reused.
void leaf_order(const PreparedTree& tree, const Input& in, const Block& block, std::vector<std::int64_t>& order,
                std::vector<std::int64_t>& count, std::vector<std::int64_t>& leaf);

// Bit l of masks[u]: row l goes left at node u.
inline void route_group(const PreparedTree& tree, const Input& in, const std::int64_t* row, unsigned* masks) {
  for (int u = 0; u < tree.size; ++u) {
    masks[u] = 0;
    if (tree.left[u] < 0) continue;
    const double* column = in.x + in.n * static_cast<std::int64_t>(in.cols[tree.feature[u]]);
    unsigned mask = 0;
    for (int l = 0; l < kLanes; ++l) {
      mask |= static_cast<unsigned>(node_goes_left(tree, u, column[row[l]], in.rule)) << l;
    }
    masks[u] = mask;
  }
}

// Output of the tree for each of the group's rows, walked by their masks.
inline void group_outputs(const PreparedTree& tree, const unsigned* masks, int valid, double* output) {
  for (int l = 0; l < valid; ++l) {
    int u = 0;
    while (tree.left[u] >= 0) u = (masks[u] >> l) & 1 ? tree.left[u] : tree.right[u];
    output[l] = tree.value[u];
  }
}

// Leaf index of each of the group's rows in an oblivious tree: bit D - 1 - k
// is set when the row goes right at level k (as node_goes_left() routes).
// position[k] >= 0: level k's border position among the bins of its feature.
void oblivious_leaves(const PreparedTree& tree, const Input& in, const Block& block, const int* position,
                      const std::int64_t* row, int* leaf);

// left[u] = 1 where row i goes left at split u of the tree.
inline void route_row(const PreparedTree& tree, const Input& in, std::int64_t i, std::vector<unsigned char>& left) {
  left.resize(static_cast<std::size_t>(tree.size));
  for (int u = 0; u < tree.size; ++u) {
    if (tree.left[u] < 0) continue;
    const double v = in.x[i + in.n * static_cast<std::int64_t>(in.cols[tree.feature[u]])];
    left[u] = node_goes_left(tree, u, v, in.rule) ? 1 : 0;
  }
}

// left[u] = 1 where the row in lane `lane` goes left at split u.
inline void lane_left(const PreparedTree& tree, const unsigned* goes_left, int lane, std::vector<unsigned char>& left) {
  left.resize(static_cast<std::size_t>(tree.size));
  for (int u = 0; u < tree.size; ++u) left[u] = (goes_left[u] >> lane) & 1U;
}

// Predictions of the group's rows that start at row start of the block,
// added to out tree by tree in order, as accumulate_group() adds them; out
// is n x outputs, tree t adding to output tree_class[t] (all to output 0
// when tree_class is null).
void predict_group(const std::vector<PreparedTree>& trees, const std::vector<double>& scale, const Input& in,
                   const Block& block, std::int64_t start, double* out, const int* tree_class = nullptr);

}  // namespace mivra_ensemble
