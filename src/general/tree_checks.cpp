/*
 * Refuses a malformed tree or undersized table through mivra::fail before other code indexes with
 * its values. The structure check comes first: array lengths, then a walk from the root that tests
 * each node's links before following them. The other tree checks build on it, as
 * check_child_weights follows child links without testing them again. The combined checks at the
 * end fix this order for callers.
 */
#include "general/tree_checks.h"

#include <cmath>
#include <utility>
#include <vector>

#include "common/fail.h"

namespace {

// Longer arrays pass: node indexes stay below node_count, so only a short array could be read past
// its end.
void check_length(Eigen::Index length, const char* key, int node_count) {
  if (length < node_count) {
    mivra::fail("Bad tree: %s has %d entries, fewer than node_count=%d", key,
                static_cast<int>(length), node_count);
  }
}

// Has to run before a child of v is used as an index, since the walk looks up reached[child]
// directly.
void check_split(const TreeSummary& tree, int v, int p) {
  const int f = tree.feature[v];
  if (f < 0 || f >= p) mivra::fail("Bad split_feature=%d at node v=%d (x.size=%d)", f, v, p);
  for (const int child : {tree.children_left[v], tree.children_right[v]}) {
    if (child < 0 || child >= tree.node_count) {
      mivra::fail("Bad child index %d at node v=%d (node_count=%d)", child, v, tree.node_count);
    }
  }
}

}  // namespace

void check_tree_structure(const TreeSummary& tree, int p) {
  const int n = tree.node_count;
  if (n < 1) mivra::fail("Bad node_count=%d: a tree has at least one node", n);
  check_length(tree.children_left.size(), "children_left", n);
  check_length(tree.children_right.size(), "children_right", n);
  check_length(tree.feature.size(), "feature", n);
  check_length(tree.threshold.size(), "threshold", n);
  check_length(tree.sample_weight.size(), "sample_weight", n);
  check_length(tree.init_prediction.size(), "init_prediction", n);
  check_length(tree.default_left.size(), "default_left", n);

  // Depth-first walk from the root with an explicit stack (no recursion, so
  // a degenerate deep tree cannot exhaust the C stack).
  std::vector<char> reached(n, 0);
  // The split count travels with the node because siblings wait on the stack while deeper nodes
  // are handled.
  std::vector<std::pair<int, int>> stack;  // (node, splits above it)
  stack.emplace_back(0, 0);
  reached[0] = 1;
  while (!stack.empty()) {
    const auto [v, depth] = stack.back();
    stack.pop_back();
    if (tree.children_left[v] < 0) {
      // Only a single-leaf tree with a negative max_depth gets here: deeper
      // paths are refused at their internal nodes.
      if (depth > tree.max_depth) {
        mivra::fail("Bad tree: the path to node v=%d has more than max_depth=%d splits", v,
                    tree.max_depth);
      }
      continue;
    }
    check_split(tree, v, p);
    // Counts the split at v itself. With max_depth=2, an internal node that already has 2 splits
    // above it gives 2 + 1 > 2 and is refused before its children are pushed.
    if (depth + 1 > tree.max_depth) {
      mivra::fail("Bad tree: the path through node v=%d has more than max_depth=%d splits", v,
                  tree.max_depth);
    }
    // Right pushed first so that the left subtree is examined first.
    for (const int child : {tree.children_right[v], tree.children_left[v]}) {
      // Nodes are marked when pushed, not when popped, so a node whose two children are the same
      // index is caught here as well as a shared subtree or a link back to an ancestor or the
      // root. It also bounds the walk: no node is pushed twice, so it ends even on cyclic input.
      if (reached[child]) mivra::fail("Bad tree: node v=%d is reached twice from the root", child);
      reached[child] = 1;
      stack.emplace_back(child, depth + 1);
    }
  }
  for (int v = 0; v < n; ++v) {
    if (!reached[v] && tree.children_left[v] >= 0) check_split(tree, v, p);
  }
}

void check_feature_uniq(const TreeSummary& tree, int p) {
  // With p <= 0 the vector is empty, but then every entry fails the range test below before seen
  // is read.
  std::vector<char> seen(p > 0 ? p : 0, 0);
  for (Eigen::Index i = 0; i < tree.feature_uniq.size(); ++i) {
    const int f = tree.feature_uniq[i];
    if (f < 0 || f >= p) {
      mivra::fail("Bad feature_uniq[%d]=%d (x.size=%d)", static_cast<int>(i), f, p);
    }
    if (seen[f]) mivra::fail("Bad feature_uniq: feature %d is listed twice", f);
    seen[f] = 1;
  }
}

void check_tables(const Eigen::MatrixXcd& V, const Eigen::MatrixXcd& Z, Eigen::Index k) {
  for (const auto& [name, table] : {std::pair<const char*, const Eigen::MatrixXcd*>{"V", &V},
                                    std::pair<const char*, const Eigen::MatrixXcd*>{"Z", &Z}}) {
    // Rows are indexed by the degree d = 0..k, and row d holds d points. For k = 3 this asks for 4
    // rows and 3 columns; k = 0 accepts a table of 1 row and no columns.
    if (table->rows() < k + 1 || table->cols() < k) {
      mivra::fail(
          "Table %s is %dx%d, too small for a tree with %d features (needs at least %d rows and "
          "%d columns)",
          name, static_cast<int>(table->rows()), static_cast<int>(table->cols()),
          static_cast<int>(k), static_cast<int>(k + 1), static_cast<int>(k));
    }
  }
}

void check_child_weights(const TreeSummary& tree) {
  // Requires a tree that passed check_tree_structure: child indexes are used unchecked, and a
  // cycle would keep this loop running.
  std::vector<int> stack{0};
  while (!stack.empty()) {
    const int v = stack.back();
    stack.pop_back();
    if (tree.children_left[v] < 0) continue;
    for (const int child : {tree.children_left[v], tree.children_right[v]}) {
      const double w = tree.sample_weight[child];
      if (!(std::isfinite(w) && w > 0)) {
        mivra::fail("Bad sample_weight=%g at node v=%d: the product-tree decomposition needs a "
                    "positive finite weight on every child node",
                    w, child);
      }
    }
    // Both children were tested above before either subtree is entered, so a bad weight on the
    // right child is reported ahead of one deeper on the left.
    stack.push_back(tree.children_right[v]);
    stack.push_back(tree.children_left[v]);
  }
}

void check_tree_record(const TreeSummary& tree, int p) {
  check_tree_structure(tree, p);
  check_feature_uniq(tree, p);
}

void check_general_tree(const TreeSummary& tree, int p, const Eigen::MatrixXcd& V,
                        const Eigen::MatrixXcd& Z) {
  // The record goes first because the table size is taken from the length of feature_uniq, which
  // counts distinct features only once repeats are ruled out.
  check_tree_record(tree, p);
  check_tables(V, Z, tree.feature_uniq.size());
}
