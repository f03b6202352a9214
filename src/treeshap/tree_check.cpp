/*
 * Refuses malformed tree arrays so that the recursive walk can index them without checks of its
 * own. The order of the three steps matters: equal lengths let the later loops use one node count,
 * and valid child indices let the depth search follow them without bounds tests. The depth that
 * comes back also sizes the path buffers of the walk.
 */
#include "treeshap/tree_check.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "common/fail.h"

namespace {

void check_lengths(const Eigen::VectorXi& children_left, const Eigen::VectorXi& children_right,
                   const Eigen::VectorXi& feature, const Eigen::VectorXd& threshold,
                   const Eigen::VectorXd& value, const Eigen::VectorXd& cover) {
  const Eigen::Index m = children_left.size();
  if (m == 0 || children_right.size() != m || feature.size() != m || threshold.size() != m ||
      value.size() != m || cover.size() != m) {
    mivra::fail("compute_treeshap: tree arrays must have the same positive length");
  }
  // Node indices are 32-bit ints; a longer array could not be addressed.
  if (m > INT_MAX) mivra::fail("compute_treeshap: a tree may have at most %d nodes", INT_MAX);
}

void check_nodes(const Eigen::VectorXi& children_left, const Eigen::VectorXi& children_right,
                 const Eigen::VectorXi& feature, Eigen::Index p) {
  const int m = static_cast<int>(children_left.size());
  for (int k = 0; k < m; ++k) {
    const int l = children_left(k), r = children_right(k);
    // Two negative children pass as a leaf, so testing the larger index is enough for the upper
    // bound. With m = 5, (-1, -1) and (3, 4) pass, while (-1, 3) and (3, 5) fail.
    if ((l < 0) != (r < 0) || std::max(l, r) >= m) {
      mivra::fail("compute_treeshap: invalid children at node %d", k);
    }
    // The feature of a leaf is not examined, so it may hold any marker.
    if (l >= 0 && (feature(k) < 0 || feature(k) >= p)) {
      mivra::fail("compute_treeshap: invalid split feature at node %d", k);
    }
  }
}

// Walks the graph from node 0 without recursion; a node met a second time
// means a cycle or a node with two parents.
int reachable_depth(const Eigen::VectorXi& children_left, const Eigen::VectorXi& children_right) {
  const int m = static_cast<int>(children_left.size());
  std::vector<char> seen(static_cast<std::size_t>(m), 0);
  std::vector<std::pair<int, int>> stack{{0, 0}};  // (node, depth)
  int deepest = 0;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    // Since a node expands only on its first visit, the loop ends even when the arrays contain a
    // cycle. Nodes that the root does not reach are not visited and cause no failure.
    if (seen[node]) {
      mivra::fail("compute_treeshap: node %d is reached twice from the root; the arrays must describe a tree",
                  node);
    }
    seen[node] = 1;
    if (depth > deepest) deepest = depth;
    if (children_left(node) >= 0) {
      // The right child goes on first so that the left one is popped first.
      stack.emplace_back(children_right(node), depth + 1);
      stack.emplace_back(children_left(node), depth + 1);
    }
  }
  return deepest;
}

}  // namespace

int check_treeshap_tree(const Eigen::VectorXi& children_left, const Eigen::VectorXi& children_right,
                        const Eigen::VectorXi& feature, const Eigen::VectorXd& threshold,
                        const Eigen::VectorXd& value, const Eigen::VectorXd& cover, Eigen::Index p) {
  check_lengths(children_left, children_right, feature, threshold, value, cover);
  check_nodes(children_left, children_right, feature, p);
  const int depth = reachable_depth(children_left, children_right);
  if (depth > kMaxTreeshapDepth) {
    mivra::fail("compute_treeshap: tree depth %d exceeds the supported maximum of %d", depth,
                kMaxTreeshapDepth);
  }
  return depth;
}
