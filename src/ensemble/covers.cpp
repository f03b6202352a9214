#include "ensemble/covers.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "common/fail.h"
#include "common/interrupt.h"
#include "ensemble/split_rule.h"

namespace mivra_ensemble {

namespace {

// Children and split features in range at every split, checked once so that
// the routing below indexes without checks.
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

// The rows at a node: a stretch [begin, end) of the row list.
struct Stretch {
  std::int64_t node;
  std::int64_t begin;
  std::int64_t end;
};

}  // namespace

void count_covers(const RoutingTree& tree, const double* x, std::int64_t n_rows, int n_features,
                  const double* weights, double* cover, int t) {
  check_routing_tree(tree, n_features, t);
  const std::int64_t m = tree.n_nodes;
  // The rows of weight other than 0, in order. The tree is walked node by
  // node: each node splits its rows between its children with a stable
  // partition, so every node holds its rows in row order, its cover is their
  // sum in that order, and the rows of a node are read one feature column at
  // a time.
  std::vector<std::int64_t> rows;
  rows.reserve(static_cast<std::size_t>(n_rows));
  for (std::int64_t i = 0; i < n_rows; ++i) {
    if (weights == nullptr || weights[i] != 0.0) rows.push_back(i);
  }
  std::vector<std::int64_t> right_rows(rows.size());
  std::vector<char> reached(static_cast<std::size_t>(m), 0);
  std::vector<Stretch> pending{{0, 0, static_cast<std::int64_t>(rows.size())}};
  while (!pending.empty()) {
    const Stretch s = pending.back();
    pending.pop_back();
    if (reached[s.node]) mivra::fail("Tree %d: node %lld is reached twice.", t, static_cast<long long>(s.node));
    reached[s.node] = 1;
    std::int64_t* r = rows.data();
    double sum = 0.0;
    if (weights == nullptr) {
      sum = static_cast<double>(s.end - s.begin);
    } else {
      for (std::int64_t j = s.begin; j < s.end; ++j) sum += weights[r[j]];
    }
    cover[s.node] = sum;
    const int left = tree.children_left[s.node];
    if (left < 0 || s.begin == s.end) continue;  // a leaf, or no rows below
    const double* col = x + static_cast<std::size_t>(tree.feature[s.node]) * static_cast<std::size_t>(n_rows);
    const double threshold = tree.threshold[s.node];
    const bool missing_left = tree.default_left != nullptr && tree.default_left[s.node] != 0;
    const std::uint32_t* set = nullptr;
    std::int64_t words = 0;
    if (tree.category_offset != nullptr) {
      set = tree.category_bits + tree.category_offset[s.node];
      words = tree.category_offset[s.node + 1] - tree.category_offset[s.node];
    }
    // Rows going left move down in place (never past the one being read),
    // rows going right wait in right_rows; both keep their order.
    std::int64_t n_left = 0;
    std::int64_t n_right = 0;
    for (std::int64_t j = s.begin; j < s.end; ++j) {
      const std::int64_t i = r[j];
      const double v = col[i];
      const bool go_left = split_goes_left(v, threshold, missing_left, set, words, SplitRule::le);
      r[s.begin + n_left] = i;
      right_rows[n_right] = i;
      n_left += go_left;
      n_right += !go_left;
    }
    for (std::int64_t j = 0; j < n_right; ++j) r[s.begin + n_left + j] = right_rows[j];
    pending.push_back({tree.children_right[s.node], s.begin + n_left, s.end});
    pending.push_back({left, s.begin, s.begin + n_left});
    mivra::poll_interrupt();
  }
}

}  // namespace mivra_ensemble
