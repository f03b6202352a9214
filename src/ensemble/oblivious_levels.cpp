/*
 * Turns a symmetric tree from heap-ordered arrays into linked nodes, and later recovers its level
 * structure once those nodes have been prepared. The first step makes the child links explicit and
 * settles where missing values go; the second checks that each level really has one split and
 * copies probabilities and leaf values back into heap order through prepared_of. The prepared
 * tree's local, prob and value arrays must therefore be filled before the second step.
 */
#include "ensemble/oblivious_levels.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "common/fail.h"
#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

TreeNodes oblivious_tree_nodes(int depth, const std::vector<int>& feature, const std::vector<double>& border,
                               const std::vector<double>& cover, const std::vector<double>& value,
                               const std::vector<unsigned char>& nan_right, int t) {
  // At depth 29 the heap has 2^30 - 1 nodes, so every child index still fits an int.
  if (depth < 0 || depth > 29) mivra::fail("Tree %d: a symmetric tree's depth must lie in 0..29.", t);
  const std::size_t m = (std::size_t{2} << depth) - 1;
  const std::size_t internal = (std::size_t{1} << depth) - 1;
  if (feature.size() < m || border.size() < m || cover.size() < m || value.size() < m) {
    mivra::fail("Tree %d: a symmetric tree of depth %d needs %d entries in each node array.", t, depth,
                static_cast<int>(m));
  }
  TreeNodes out;
  out.oblivious_depth = depth;
  out.children_left.assign(m, -1);
  out.children_right.assign(m, -1);
  out.feature.assign(m, -1);
  out.threshold.assign(border.begin(), border.begin() + static_cast<std::ptrdiff_t>(m));
  out.value.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(m));
  out.cover.assign(cover.begin(), cover.begin() + static_cast<std::ptrdiff_t>(m));
  out.default_left.assign(m, 1);
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t h = 0; h < internal; ++h) {
    out.children_left[h] = static_cast<int>(2 * h + 1);
    out.children_right[h] = static_cast<int>(2 * h + 2);
    const int f = feature[h];
    out.feature[h] = f;
    // A missing value is read as +Inf or -Inf and then meets the float rule.
    const bool right = f >= 0 && static_cast<std::size_t>(f) < nan_right.size() && nan_right[f];
    const double missing = right ? inf : -inf;
    // With border 0.5, +Inf fails the comparison and goes right while -Inf goes left. A border of
    // +Inf keeps both left, and a NaN border sends both right.
    out.default_left[h] = static_cast<float>(missing) <= static_cast<float>(border[h]) ? 1 : 0;
  }
  return out;
}

void describe_oblivious_levels(const TreeNodes& nodes, const std::vector<int>& prepared_of, PreparedTree& tree) {
  // The result is built aside and stored at the end, so each early return leaves depth -1 and no
  // half-filled levels.
  tree.levels = ObliviousLevels{};
  const int depth = nodes.oblivious_depth;
  if (depth < 0 || !nodes.category_offset.empty()) return;
  const std::size_t internal = (std::size_t{1} << depth) - 1;
  ObliviousLevels levels;
  levels.depth = depth;
  for (int k = 0; k < depth; ++k) {
    const std::size_t first = (std::size_t{1} << k) - 1;
    // Compares the rest of the level with its first node: for k = 2, first is 3 and h runs over
    // 4..6.
    for (std::size_t h = first + 1; h < 2 * first + 1; ++h) {
      // Bitwise equal borders: the same comparison for every row.
      if (nodes.feature[h] != nodes.feature[first] || nodes.default_left[h] != nodes.default_left[first] ||
          !(nodes.threshold[h] == nodes.threshold[first] ||
            (std::isnan(nodes.threshold[h]) && std::isnan(nodes.threshold[first])))) {
        return;
      }
    }
    const int u = prepared_of[first];
    levels.node.push_back(u);
    levels.local.push_back(tree.local[u]);
  }
  levels.prob_left.resize(internal);
  levels.prob_right.resize(internal);
  for (std::size_t h = 0; h < internal; ++h) {
    // Kept per node, not per level: nodes that share a split can still divide their cover
    // differently.
    levels.prob_left[h] = tree.prob[prepared_of[2 * h + 1]];
    levels.prob_right[h] = tree.prob[prepared_of[2 * h + 2]];
  }
  const std::size_t leaves = std::size_t{1} << depth;
  levels.leaf_value.resize(leaves);
  // Leaves follow the internal nodes: at depth 2, leaf 2 (right, then left) is heap node 5.
  for (std::size_t c = 0; c < leaves; ++c) levels.leaf_value[c] = tree.value[prepared_of[internal + c]];
  tree.levels = std::move(levels);
}

}  // namespace mivra_ensemble
