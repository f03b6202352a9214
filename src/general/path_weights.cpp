/*
 * Computes, for one row x, a leaf-by-feature matrix W of path weights and a matrix M marking the
 * features split on above each leaf. The walk visits both children at every split and gives the
 * side x does not take weight 0, so every leaf row is filled. A WeightWorkspace belongs to the
 * tree it was made for and can serve many rows through weight_into, while weight checks the tree
 * and builds a fresh one.
 */
#include "general/path_weights.h"

#include <algorithm>

#include "general/split_rule.h"
#include "general/tree_checks.h"

std::vector<int> leaf_list(const TreeSummary& tree) {
  std::vector<int> leaves;
  for (int v = 0; v < tree.node_count; ++v) {
    if (tree.children_left[v] == -1) leaves.push_back(v);
  }
  return leaves;
}

WeightWorkspace make_weight_workspace(const TreeSummary& tree, int p) {
  WeightWorkspace ws;
  ws.leaf_row.assign(tree.node_count, -1);
  int leaves = 0;
  for (const int v : leaf_list(tree)) ws.leaf_row[v] = leaves++;

  std::vector<char> listed(p, 0);
  for (Eigen::Index i = 0; i < tree.feature_uniq.size(); ++i) {
    // Order matters: the first uniq_count columns start at 1 in W, and split features missing from
    // feature_uniq follow and start at 0.
    ws.reset_columns.push_back(tree.feature_uniq[i]);
    listed[tree.feature_uniq[i]] = 1;
  }
  ws.uniq_count = tree.feature_uniq.size();
  for (int v = 0; v < tree.node_count; ++v) {
    const int f = tree.feature[v];
    // The child test comes first, so the feature of a terminal node is never used as an index.
    if (tree.children_left[v] >= 0 && !listed[f]) {
      ws.reset_columns.push_back(f);
      listed[f] = 1;
    }
  }

  // A path never has more splits than max_depth nor than node_count - 1.
  const int levels = std::max(0, std::min(tree.max_depth, tree.node_count));
  ws.w.assign(levels, 0.0);
  ws.q.assign(levels, -1);
  ws.W = Eigen::MatrixXd::Zero(leaves, p);
  ws.M = Eigen::MatrixXi::Zero(leaves, p);
  for (Eigen::Index c = 0; c < ws.uniq_count; ++c) ws.W.col(ws.reset_columns[c]).setOnes();
  return ws;
}

void traversal_weight(const SampleRef& x, const TreeSummary& tree, int node, int depth,
                      WeightWorkspace& ws) {
  auto& stack = ws.stack;
  stack.clear();
  // The entry for node itself carries no level to set (feature -1).
  stack.push_back({node, depth, -1, 0.0});
  while (!stack.empty()) {
    const WeightWorkspace::Pending at = stack.back();
    stack.pop_back();
    const int d = at.depth;
    if (at.feature >= 0) {
      // The level is set on popping, not on pushing, because the left subtree overwrites this and
      // deeper levels before the right child is reached. Shallower levels still describe the
      // shared path.
      ws.w[d - 1] = at.weight;
      ws.q[d - 1] = at.feature;
    }
    const int v = at.node;
    if (tree.children_left[v] < 0) {
      const int i = ws.leaf_row[v];
      if (i < 0) continue;  // terminal but not a leaf (children_left < -1)
      // Deepest occurrence of a repeated feature is written last and stays.
      for (int j = 0; j < d; ++j) {
        ws.W(i, ws.q[j]) = ws.w[j];
        ws.M(i, ws.q[j]) = 1;
      }
      continue;
    }
    const int f = tree.feature[v];
    // A feature split again continues from its deepest earlier level.
    double base = 1.0;
    // The deepest level already holds the product of the earlier ones: if x follows two splits on
    // f with sample_weight 2 and then 4, the levels hold 2 and 8. Once x leaves the path at f,
    // later weights for f stay 0.
    for (int j = d - 1; j >= 0; --j) {
      if (ws.q[j] == f) {
        base = ws.w[j];
        break;
      }
    }
    const int left = tree.children_left[v];
    const int right = tree.children_right[v];
    const bool goes_left = split_goes_left(tree, v, x[f]);
    const double w_left = goes_left ? tree.sample_weight[left] * base : 0.0;
    const double w_right = goes_left ? 0.0 : tree.sample_weight[right] * base;
    stack.push_back({right, d + 1, f, w_right});
    stack.push_back({left, d + 1, f, w_left});
  }
}

void weight_into(const SampleRef& x, const TreeSummary& tree, WeightWorkspace& ws) {
  for (std::size_t c = 0; c < ws.reset_columns.size(); ++c) {
    const int col = ws.reset_columns[c];
    ws.W.col(col).setConstant(static_cast<Eigen::Index>(c) < ws.uniq_count ? 1.0 : 0.0);
    ws.M.col(col).setZero();
  }
  traversal_weight(x, tree, 0, 0, ws);
}

std::pair<Eigen::MatrixXd, Eigen::MatrixXi> weight(const Eigen::VectorXd& x,
                                                   const TreeSummary& tree) {
  const int p = static_cast<int>(x.size());
  check_tree_structure(tree, p);
  check_feature_uniq(tree, p);
  WeightWorkspace ws = make_weight_workspace(tree, p);
  traversal_weight(x, tree, 0, 0, ws);
  // The matrices are members of a local, so without the moves they would be copied.
  return {std::move(ws.W), std::move(ws.M)};
}
