#include "ensemble/covers.h"

#include <cmath>

#include "common/fail.h"
#include "common/interrupt.h"

namespace mivra_ensemble {

std::vector<double> row_major(const double* x, std::int64_t n_rows, int n_features) {
  std::vector<double> out(static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_features));
  for (int j = 0; j < n_features; ++j) {
    const double* col = x + static_cast<std::size_t>(j) * static_cast<std::size_t>(n_rows);
    for (std::int64_t i = 0; i < n_rows; ++i) {
      out[static_cast<std::size_t>(i) * static_cast<std::size_t>(n_features) + static_cast<std::size_t>(j)] = col[i];
    }
  }
  return out;
}

namespace {

// Children and split features in range at every split, checked once so that
// the routing loop below indexes without checks.
void check_routing_tree(const RoutingTree& tree, int n_features, int t) {
  const std::int64_t m = tree.n_nodes;
  if (m < 1) mivra::fail("Tree %d has no nodes.", t);
  for (std::int64_t k = 0; k < m; ++k) {
    const int left = tree.children_left[k];
    if (left < 0) continue;
    const int right = tree.children_right[k];
    if (left >= m || right < 0 || right >= m) {
      mivra::fail("Tree %d: node %lld has children outside 0..%lld.", t, static_cast<long long>(k),
                  static_cast<long long>(m - 1));
    }
    const int f = tree.feature[k];
    if (f < 0 || f >= n_features) {
      mivra::fail("Tree %d: node %lld splits on feature %d, outside 0..%d.", t, static_cast<long long>(k), f,
                  n_features - 1);
    }
  }
}

}  // namespace

void count_covers(const RoutingTree& tree, const double* rows, std::int64_t n_rows, int n_features,
                  const double* weights, double* cover, int t) {
  check_routing_tree(tree, n_features, t);
  const std::int64_t m = tree.n_nodes;
  for (std::int64_t i = 0; i < n_rows; ++i) {
    const double w = weights == nullptr ? 1.0 : weights[i];
    if (w == 0.0) continue;
    const double* row = rows + static_cast<std::size_t>(i) * static_cast<std::size_t>(n_features);
    std::int64_t node = 0;
    // A path visits each node at most once; a longer one means a cycle.
    for (std::int64_t steps = 0;; ++steps) {
      if (steps >= m) mivra::fail("Tree %d: the children form a cycle.", t);
      cover[node] += w;
      const int left = tree.children_left[node];
      if (left < 0) break;
      const double v = row[tree.feature[node]];
      bool go_left;
      if (std::isnan(v)) {
        go_left = tree.default_left != nullptr && tree.default_left[node] != 0;
      } else {
        go_left = v <= tree.threshold[node];
      }
      node = go_left ? left : tree.children_right[node];
    }
    mivra::poll_interrupt();
  }
}

}  // namespace mivra_ensemble
