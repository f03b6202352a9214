#include "ensemble/program.h"

#include <algorithm>
#include <limits>

#include "common/fail.h"
#include "general/eval_grid.h"

namespace mivra_ensemble {

namespace {

// The split through which a program node is entered.
struct Edge {
  int feature = -1;   // local feature
  double factor = 1.0;
  int bit = -1;
};

// Builds a program from a pre-order stream of nodes, keeping for every node
// its nearest ancestor on the same feature, the cumulative branch
// probability A on that feature and the distinct features on its path.
class Emitter {
 public:
  Emitter(Program& program, int features) : p_(program) {
    p_.features = features;
    last_.assign(static_cast<std::size_t>(features), -1);
  }

  void emit(int depth, const Edge& edge, bool is_leaf, double value) {
    while (static_cast<int>(path_.size()) > depth) pop();
    const int id = p_.size++;
    p_.depth.push_back(depth);
    p_.feature.push_back(edge.feature);
    p_.bit.push_back(edge.bit);
    p_.is_leaf.push_back(is_leaf ? 1 : 0);
    p_.leaf.push_back(is_leaf ? value : 0.0);
    p_.edge.push_back(edge.factor);
    p_.max_depth = std::max(p_.max_depth, depth);
    int prev = -1;
    double a_prev = 1.0;
    if (edge.feature >= 0) {
      prev = last_[edge.feature];
      if (prev >= 0) {
        a_prev = cumulative_[prev];
      } else {
        ++distinct_;
      }
      last_[edge.feature] = id;
    }
    p_.prev.push_back(prev);
    previous_cumulative_.push_back(a_prev);
    cumulative_.push_back(a_prev * edge.factor);
    path_.push_back(id);
    if (is_leaf) max_distinct_ = std::max(max_distinct_, distinct_);
  }

  // Grid and per-node constants, once every node is in.
  void finish() {
    const int d = std::max(1, max_distinct_);
    const EvalGrid grid = make_eval_grid(d);
    p_.m = grid_size(grid);
    p_.grid_weights = grid.grid_weights;
    const int m = p_.m;
    p_.consts.assign(static_cast<std::size_t>(p_.size) * m * 4, 0.0);
    for (int n = 0; n < p_.size; ++n) {
      if (p_.feature[n] < 0) continue;
      const double a = cumulative_[n], ap = previous_cumulative_[n];
      const double e = p_.edge[n];
      // A leaf's value is folded into its ratios.
      const double scale = p_.is_leaf[n] ? p_.leaf[n] : 1.0;
      double* c = p_.consts.data() + static_cast<std::size_t>(n) * m * 4;
      for (int k = 0; k < m; ++k) {
        const double t = grid.points[k], s = grid.complements[k];  // s = 1 - t
        const double fp = s * ap + t;          // previous factor with b = 1, > 0
        const double f1 = s * a + t;           // this factor with b = 1, > 0
        const double dp = (1.0 - ap) / fp;     // previous log-derivative with b = 1
        // Ratios as differences from the ratio with b already 0, which is
        // the branch probability e of the entering split.
        c[4 * k + 0] = (f1 / fp - e) * scale;
        c[4 * k + 1] = (s * a / fp - e) * scale;
        c[4 * k + 2] = (1.0 - a) / f1 - dp;
        // With b = 0 the factor is (1 - t) A: log-derivative -1 / (1 - t).
        // A = 0 leaves nothing below this node, so no change is needed.
        c[4 * k + 3] = a > 0.0 ? -1.0 / s - dp : 0.0;
      }
      p_.edge[n] = e * scale;
    }
    cumulative_.clear();
    previous_cumulative_.clear();
  }

 private:
  void pop() {
    const int id = path_.back();
    path_.pop_back();
    const int f = p_.feature[id];
    if (f >= 0) {
      last_[f] = p_.prev[id];
      if (p_.prev[id] < 0) --distinct_;
    }
  }

  Program& p_;
  std::vector<int> last_;
  std::vector<int> path_;
  std::vector<double> cumulative_, previous_cumulative_;
  int distinct_ = 0, max_distinct_ = 0;
};

Edge child_edge(const PreparedTree& tree, int u, bool right, bool squared) {
  const int c = right ? tree.right[u] : tree.left[u];
  const double pc = tree.prob[c];
  return {tree.local[u], squared ? pc * pc : pc, 2 * u + (right ? 1 : 0)};
}

void reserve(Program& p, std::int64_t size) {
  const auto n = static_cast<std::size_t>(size);
  p.depth.reserve(n);
  p.feature.reserve(n);
  p.prev.reserve(n);
  p.bit.reserve(n);
  p.is_leaf.reserve(n);
  p.leaf.reserve(n);
  p.edge.reserve(n);
}

}  // namespace

std::int64_t program_bytes(std::int64_t size, int m) {
  return size * (4 * static_cast<std::int64_t>(m) * 8 + 2 * 8 + 4 * 4 + 1 + 16);
}

std::int64_t pair_program_size(const PreparedTree& tree) {
  // Subtree sizes and leaf counts, children after parents in pre-order.
  std::vector<std::int64_t> size(static_cast<std::size_t>(tree.size), 1), leaves(size.size(), 1);
  for (int u = tree.size - 1; u >= 0; --u) {
    if (tree.left[u] < 0) continue;
    size[u] = 1 + size[tree.left[u]] + size[tree.right[u]];
    leaves[u] = leaves[tree.left[u]] + leaves[tree.right[u]];
  }
  const std::int64_t cap = std::numeric_limits<std::int64_t>::max() / 4;
  std::int64_t total = tree.size;
  for (int u = 0; u < tree.size; ++u) {
    if (tree.left[u] < 0) continue;
    const int l = tree.left[u], r = tree.right[u];
    // Pairs (a, r) for a below l, then (leaf a, c) for c strictly below r.
    const double add = static_cast<double>(size[l]) + static_cast<double>(leaves[l]) * (size[r] - 1);
    if (add > static_cast<double>(cap - total)) return cap;
    total += size[l] + leaves[l] * (size[r] - 1);
  }
  return total;
}

Program make_path_program(const PreparedTree& tree) {
  Program p;
  reserve(p, tree.size);
  Emitter out(p, static_cast<int>(tree.features.size()));
  struct Task { int u, depth; Edge edge; };
  std::vector<Task> stack{{0, 0, Edge{}}};
  while (!stack.empty()) {
    const Task task = stack.back();
    stack.pop_back();
    const int u = task.u;
    const bool leaf = tree.left[u] < 0;
    out.emit(task.depth, task.edge, leaf, leaf ? tree.value[u] : 0.0);
    if (leaf) continue;
    stack.push_back({tree.right[u], task.depth + 1, child_edge(tree, u, true, false)});
    stack.push_back({tree.left[u], task.depth + 1, child_edge(tree, u, false, false)});
  }
  out.finish();
  return p;
}

Program make_pair_program(const PreparedTree& tree) {
  const std::int64_t size = pair_program_size(tree);
  if (size > 0x7fffffff) mivra::fail("a tree with %d leaves is too large to pair with itself", tree.leaves);
  Program p;
  reserve(p, size);
  Emitter out(p, static_cast<int>(tree.features.size()));
  // States: 0 diagonal (a, a); 1 the first copy walks a while the second
  // waits at c; 2 the first copy rests at leaf a while the second walks c.
  struct Task { int state, a, c, depth; Edge edge; };
  std::vector<Task> stack{{0, 0, 0, 0, Edge{}}};
  while (!stack.empty()) {
    Task task = stack.back();
    stack.pop_back();
    const int a = task.a, c = task.c;
    if (task.state == 1 && tree.left[a] < 0) task.state = 2;
    const int d = task.depth + 1;
    if (task.state == 0) {
      const bool leaf = tree.left[a] < 0;
      out.emit(task.depth, task.edge, leaf, leaf ? tree.value[a] * tree.value[a] : 0.0);
      if (leaf) continue;
      const int l = tree.left[a], r = tree.right[a];
      const Edge across{tree.local[a], tree.prob[l] * tree.prob[r], -1};
      stack.push_back({1, l, r, d, across});
      stack.push_back({0, r, r, d, child_edge(tree, a, true, true)});
      stack.push_back({0, l, l, d, child_edge(tree, a, false, true)});
    } else if (task.state == 1) {
      out.emit(task.depth, task.edge, false, 0.0);
      stack.push_back({1, tree.right[a], c, d, child_edge(tree, a, true, false)});
      stack.push_back({1, tree.left[a], c, d, child_edge(tree, a, false, false)});
    } else {
      const bool leaf = tree.left[c] < 0;
      out.emit(task.depth, task.edge, leaf, leaf ? 2.0 * tree.value[a] * tree.value[c] : 0.0);
      if (leaf) continue;
      stack.push_back({2, a, tree.right[c], d, child_edge(tree, c, true, false)});
      stack.push_back({2, a, tree.left[c], d, child_edge(tree, c, false, false)});
    }
  }
  out.finish();
  return p;
}

}  // namespace mivra_ensemble
