/*
 * Expands a tree into its product with itself and flattens the result into per-node arrays.
 * make_pair_tree counts the pair nodes first, so an oversized product is refused before memory is
 * reserved; build_pair_tree then appends the nodes from pair (0, 0), and pair_tree_arrays copies
 * their fields into columns. annotate_pair_tree runs last, because it writes into arrays that must
 * already have full size and default values: it sets prev_same only for a repeated feature and
 * leaves the root's cum_inv_weight at 1.
 */
#include "general/pair_tree.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include "common/fail.h"

std::int64_t pair_node_count(const TreeSummary& summary) {
  std::int64_t reachable = 0, terminal = 0;
  std::vector<int> stack{0};
  while (!stack.empty()) {
    const int v = stack.back();
    stack.pop_back();
    ++reachable;
    if (summary.children_left[v] < 0) {
      ++terminal;
      continue;
    }
    stack.push_back(summary.children_right[v]);
    stack.push_back(summary.children_left[v]);
  }
  // The root of the second copy merges with each terminal node of the first, so each adds N - 1
  // nodes, not N. A root with two leaves gives 3 + 2 * 2 = 7. The 64-bit type keeps the product
  // from overflowing before the caller compares it with INT_MAX.
  return reachable + terminal * (reachable - 1);
}

int build_pair_tree(const TreeSummary& summary, int u, int v, std::vector<PairNode>& nodes) {
  // A pending pair node knows its parent, its side and the sample_weight of
  // the tree node whose entry creates it.
  struct Pending {
    int u, v, parent;
    bool is_left;
    double weight;
  };
  const int top = static_cast<int>(nodes.size());
  std::vector<Pending> stack{{u, v, -1, false, 1.0}};
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    const int i = static_cast<int>(nodes.size());
    // Growing the vector may move its elements, so parents are linked by index and the reference
    // to the new node is taken only afterwards.
    nodes.emplace_back();
    if (at.parent >= 0) {
      (at.is_left ? nodes[at.parent].left : nodes[at.parent].right) = i;
      nodes[i].inv_weight = std::isfinite(at.weight) && at.weight > 0 ? 1.0 / at.weight : 0.0;
    }
    const bool first_done = summary.children_left[at.u] < 0;
    if (first_done && summary.children_left[at.v] < 0) {
      nodes[i].pair_value = summary.init_prediction[at.u] * summary.init_prediction[at.v];
      continue;
    }
    // The first copy is followed down to a leaf while v stays put; only then does v start to move.
    const int s = first_done ? at.v : at.u;
    PairNode& node = nodes[i];
    node.feature = summary.feature[s];
    node.threshold = summary.threshold[s];
    node.default_left = summary.default_left[s];
    node.xgboost_split = summary.xgboost_split;
    const int cl = summary.children_left[s], cr = summary.children_right[s];
    // Right pushed first: the left subtree is numbered before the right one.
    if (first_done) {
      stack.push_back({at.u, cr, i, false, summary.sample_weight[cr]});
      stack.push_back({at.u, cl, i, true, summary.sample_weight[cl]});
    } else {
      stack.push_back({cr, at.v, i, false, summary.sample_weight[cr]});
      stack.push_back({cl, at.v, i, true, summary.sample_weight[cl]});
    }
  }
  return top;
}

int pair_tree_depth(const std::vector<PairNode>& nodes, int i) {
  int deepest = 0;
  // Each entry carries its own depth, so nothing has to be undone when the walk turns back from a
  // leaf pair.
  std::vector<std::pair<int, int>> stack{{i, 0}};  // (node, edges below i)
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (nodes[node].left < 0) {
      deepest = std::max(deepest, depth);
      continue;
    }
    stack.emplace_back(nodes[node].right, depth + 1);
    stack.emplace_back(nodes[node].left, depth + 1);
  }
  return deepest;
}

int annotate_pair_tree(const std::vector<PairNode>& nodes, int i, int f, int feature_slots,
                       PairTree& arrays) {
  // last[g]: the pair node most recently entered through a split on g along
  // the current path. Entering a node overwrites it and leaving restores it,
  // so each subtree sees only the entries of its own path.
  std::vector<int> last(static_cast<std::size_t>(std::max(feature_slots, 0)), -1);
  int distinct = 0;
  struct Frame {
    int node, feature, previous;
    bool entered;
  };
  // An internal node's frame is seen twice: once on entry, when its children are pushed above it,
  // and again when both subtrees are finished. A leaf pair is entered and left in the same pass.
  std::vector<Frame> stack{{i, f, -1, false}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const int node = frame.node;
    const PairNode& pn = nodes[node];
    if (!frame.entered) {
      frame.entered = true;
      if (frame.feature >= 0) {
        double x = pn.inv_weight;
        const int k = last[frame.feature];
        if (k >= 0) {
          arrays.prev_same[node] = k;
          // The earlier node already holds the product down to its level, so one multiplication
          // suffices: entered weights 0.5 and then 0.25 on one feature give 2 and then 8.
          x *= arrays.cum_inv_weight[k];
        } else {
          ++distinct;
        }
        arrays.cum_inv_weight[node] = x;
        frame.previous = k;
        last[frame.feature] = node;
      }
      if (pn.left >= 0) {
        // The push may invalidate frame, so only pn, which refers into nodes, is used from here
        // until the loop fetches the top again.
        stack.push_back({pn.right, pn.feature, -1, false});
        stack.push_back({pn.left, pn.feature, -1, false});
        continue;
      }
      arrays.feature_count[node] = distinct;
    } else {
      arrays.feature_count[node] =
          std::max(arrays.feature_count[pn.left], arrays.feature_count[pn.right]);
    }
    if (frame.feature >= 0) {
      // Undoing the entry here keeps a sibling subtree from seeing this node. The distinct count
      // drops only if this node was the feature's first occurrence on the path.
      last[frame.feature] = frame.previous;
      if (frame.previous < 0) --distinct;
    }
    stack.pop_back();
  }
  return arrays.feature_count[i];
}

namespace {

PairTree pair_tree_arrays(const std::vector<PairNode>& nodes) {
  PairTree t;
  const std::size_t m = nodes.size();
  t.size = static_cast<int>(m);
  t.depth = pair_tree_depth(nodes, 0);
  t.left.resize(m);
  t.right.resize(m);
  t.feature.resize(m);
  t.default_left.resize(m);
  t.threshold.resize(m);
  t.xgboost_split.resize(m);
  t.pair_value.resize(m);
  t.prev_same.assign(m, -1);
  t.cum_inv_weight.assign(m, 1.0);
  t.feature_count.assign(m, 0);
  int feature_slots = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const PairNode& n = nodes[i];
    t.left[i] = n.left;
    t.right[i] = n.right;
    t.feature[i] = n.feature;
    t.default_left[i] = n.default_left;
    t.threshold[i] = n.threshold;
    t.xgboost_split[i] = n.xgboost_split ? 1 : 0;
    t.pair_value[i] = n.pair_value;
    // Leaf pairs keep feature -1 and contribute 0, so a product tree without splits needs no
    // slots.
    feature_slots = std::max(feature_slots, n.feature + 1);
  }
  annotate_pair_tree(nodes, 0, -1, feature_slots, t);
  return t;
}

}  // namespace

PairTree make_pair_tree(const TreeSummary& summary) {
  const std::int64_t count = pair_node_count(summary);
  if (count > INT_MAX) {
    mivra::fail("Bad tree: its product tree would have %lld pair nodes, more than %d",
                static_cast<long long>(count), INT_MAX);
  }
  try {
    std::vector<PairNode> nodes;
    // The exact count is known, so building never reallocates. The same try block also covers the
    // allocations for the arrays and the stacks.
    nodes.reserve(static_cast<std::size_t>(count));
    build_pair_tree(summary, 0, 0, nodes);
    return pair_tree_arrays(nodes);
  } catch (const std::bad_alloc&) {
    mivra::fail("Cannot allocate the product tree of %lld pair nodes",
                static_cast<long long>(count));
  }
}
