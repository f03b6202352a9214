/*
 * Turns a raw node-array tree into the compact form the kernels use, and shifts such a tree to
 * mean zero. prepare_tree checks the array lengths, then walks from the root, validating each
 * reached node as it appends it to the output. A second pass relies on parents coming before
 * children to fill branch probabilities and the expectation, going back to the raw covers through
 * the old-to-new index map. centred_tree needs a finished tree, since it subtracts that
 * expectation.
 */
#include "ensemble/tree_prep.h"

#include <algorithm>
#include <cmath>

#include "common/fail.h"

namespace mivra_ensemble {

namespace {

// Must run before the walk, which reads the arrays at a shared node number. Empty category offsets
// mean that the tree has no category sets, so the offset rules are skipped.
void check_lengths(const TreeNodes& tree, int t) {
  const std::size_t m = tree.children_left.size();
  if (m == 0) mivra::fail("Tree %d: the tree has no nodes.", t);
  if (m > 0x3fffffff) mivra::fail("Tree %d: more than 2^30 nodes.", t);
  const bool same = tree.children_right.size() == m && tree.feature.size() == m &&
                    tree.threshold.size() == m && tree.value.size() == m && tree.cover.size() == m &&
                    tree.default_left.size() == m;
  if (!same) mivra::fail("Tree %d: the node arrays must all have %d entries.", t, static_cast<int>(m));
  const std::vector<std::int64_t>& offset = tree.category_offset;
  if (offset.empty()) return;
  if (offset.size() != m + 1 || offset.front() != 0 ||
      offset.back() != static_cast<std::int64_t>(tree.category_bits.size())) {
    mivra::fail("Tree %d: the category offsets must have %d entries, from 0 to the number of set words.", t,
                static_cast<int>(m + 1));
  }
  // With the ends fixed at 0 and the word count, non-decreasing offsets keep every slice inside
  // category_bits. A node without a set repeats its offset, as in 0, 2, 2.
  for (std::size_t v = 0; v < m; ++v) {
    if (offset[v + 1] < offset[v]) mivra::fail("Tree %d: the category offsets decrease at node %d.", t, static_cast<int>(v));
  }
}

}  // namespace

PreparedTree prepare_tree(const TreeNodes& tree, int t, int p, const int* player, int players) {
  check_lengths(tree, t);
  if (!player) players = p;
  auto player_of = [&](int f) { return player ? player[f] : f; };
  const int m = static_cast<int>(tree.children_left.size());
  PreparedTree out;
  std::vector<int> seen(static_cast<std::size_t>(m), -1);  // original node -> prepared index
  std::vector<int> uses(static_cast<std::size_t>(players) + 1, 0);
  std::vector<char> used(static_cast<std::size_t>(players), 0);

  // Pre-order walk with an explicit stack: (original node, prepared parent,
  // is right child, depth, distinct features above).
  struct Item { int node, parent; bool right; int depth; };
  std::vector<Item> stack{{0, -1, false, 0}};
  // Distinct players on the current path: counts per player, restored as
  // the walk climbs back (the path is the chain of open ancestors).
  std::vector<int> path_feature;  // player split at each depth of the current path
  int distinct = 0;
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    // A popped node at depth d has d splits above it, so entries beyond d belong to a finished
    // subtree. After a leaf at depth 2, popping the root's right child at depth 1 drops one entry.
    while (static_cast<int>(path_feature.size()) > it.depth) {
      if (--uses[path_feature.back()] == 0) --distinct;
      path_feature.pop_back();
    }
    const int v = it.node;
    // Catches shared children as well as cycles, so the walk expands a node at most once and must
    // end.
    if (seen[v] >= 0) mivra::fail("Tree %d: node %d is reached twice; the nodes must form a tree.", t, v);
    const int id = out.size++;
    seen[v] = id;
    if (it.parent >= 0) (it.right ? out.right : out.left)[it.parent] = id;
    out.left.push_back(-1);
    out.right.push_back(-1);
    out.threshold.push_back(tree.threshold[v]);
    out.default_left.push_back(tree.default_left[v] ? 1 : 0);
    if (!tree.category_offset.empty()) {
      if (out.set_offset.empty()) out.set_offset.push_back(0);
      // Leaves keep no set: they route nothing.
      if (tree.children_left[v] >= 0) {
        out.set_bits.insert(out.set_bits.end(), tree.category_bits.begin() + tree.category_offset[v],
                            tree.category_bits.begin() + tree.category_offset[v + 1]);
      }
      out.set_offset.push_back(static_cast<std::int64_t>(out.set_bits.size()));
    }
    out.prob.push_back(1.0);
    const int cl = tree.children_left[v];
    if (cl < 0) {
      if (!std::isfinite(tree.value[v])) mivra::fail("Tree %d: leaf %d has a value that is not finite.", t, v);
      out.feature.push_back(-1);
      out.value.push_back(tree.value[v]);
      ++out.leaves;
      out.depth = std::max(out.depth, it.depth);
      // A player split on twice counts once: players 3, 1, 3 on a path give depth 3 but 2 distinct
      // players.
      out.path_features = std::max(out.path_features, distinct);
      continue;
    }
    const int cr = tree.children_right[v];
    if (cl >= m || cr < 0 || cr >= m) {
      mivra::fail("Tree %d: node %d has children outside 0..%d.", t, v, m - 1);
    }
    const int f = tree.feature[v];
    if (f < 0 || f >= p) mivra::fail("Tree %d: node %d splits on feature %d, outside 0..%d.", t, v, f, p - 1);
    for (const int c : {cl, cr}) {
      const double cover = tree.cover[c];
      if (!(std::isfinite(cover) && cover >= 0.0)) {
        mivra::fail("Tree %d: node %d has a cover that is not a finite non-negative number.", t, c);
      }
    }
    out.feature.push_back(f);
    out.value.push_back(0.0);
    const int g = player_of(f);
    used[g] = 1;
    if (uses[g]++ == 0) ++distinct;
    path_feature.push_back(g);
    // Right is pushed first so that left is popped next: the left child of node id gets id + 1,
    // and the right child is numbered after the whole left subtree.
    stack.push_back({cr, id, true, it.depth + 1});
    stack.push_back({cl, id, false, it.depth + 1});
  }

  // Scanning in order makes the list increasing: used players 5 and 2 become features {2, 5}, so
  // player 5 has local index 1.
  for (int g = 0; g < players; ++g) {
    if (used[g]) out.features.push_back(g);
  }
  std::vector<int> local_of(static_cast<std::size_t>(players), -1);
  for (std::size_t k = 0; k < out.features.size(); ++k) local_of[out.features[k]] = static_cast<int>(k);
  out.local.assign(static_cast<std::size_t>(out.size), -1);

  // Branch probabilities from the original covers; reach probabilities in
  // pre-order, where every parent comes before its children.
  std::vector<int> original(static_cast<std::size_t>(out.size));
  for (int v = 0; v < m; ++v) {
    if (seen[v] >= 0) original[seen[v]] = v;
  }
  std::vector<double> reach(static_cast<std::size_t>(out.size), 1.0);
  for (int u = 0; u < out.size; ++u) {
    if (out.left[u] < 0) {
      out.expectation += reach[u] * out.value[u];
      continue;
    }
    out.local[u] = local_of[player_of(out.feature[u])];
    const double cl = tree.cover[original[out.left[u]]];
    const double cr = tree.cover[original[out.right[u]]];
    const double sum = cl + cr;
    if (!std::isfinite(sum)) mivra::fail("Tree %d: the covers below node %d overflow.", t, original[u]);
    // Covers 30 and 10 give 0.75 and 0.25. The zero case avoids 0/0, whose NaN would spread to the
    // reach values below.
    out.prob[out.left[u]] = sum > 0.0 ? cl / sum : 0.5;
    out.prob[out.right[u]] = sum > 0.0 ? cr / sum : 0.5;
    reach[out.left[u]] = reach[u] * out.prob[out.left[u]];
    reach[out.right[u]] = reach[u] * out.prob[out.right[u]];
  }
  describe_oblivious_levels(tree, seen, out);
  return out;
}

PreparedTree centred_tree(const PreparedTree& tree) {
  PreparedTree out = tree;
  for (int u = 0; u < out.size; ++u) {
    if (out.left[u] < 0) out.value[u] -= tree.expectation;
  }
  // levels keeps leaf values of its own, so they must shift by the same amount as value to stay in
  // step.
  for (double& v : out.levels.leaf_value) v -= tree.expectation;
  out.expectation = 0.0;
  return out;
}

}  // namespace mivra_ensemble
