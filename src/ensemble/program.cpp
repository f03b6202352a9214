/*
 * Flattens a tree, or the tree paired with itself, into a pre-order list of nodes with their grid
 * constants. An explicit stack of tasks drives the walk: each task popped emits one node and
 * pushes its children, while emit keeps the current path so that a repeated feature finds its
 * previous factor. Stack and path both persist between calls of next, so stretches must be taken
 * in order. The whole-program builders drain the same source in a single call.
 */
#include "ensemble/program.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/fail.h"
#include "general/eval_grid.h"

namespace mivra_ensemble {

std::int64_t program_bytes(std::int64_t size, int m) {
  // Counts the constants, the edge, four int arrays and the leaf flag, plus 16 more bytes; with m
  // = 3 a node comes to 137.
  return size * (4 * static_cast<std::int64_t>(m) * 8 + 8 + 4 * 4 + 1 + 16);
}

int program_grid_points(const PreparedTree& tree, bool pairs) {
  const int F = static_cast<int>(tree.features.size());
  // With 3 features on a path and 5 in the tree, a path program needs 2 points and a pair program,
  // bounded by 5 features, needs 3.
  const int d = pairs ? std::min(F, 2 * tree.path_features) : tree.path_features;
  return std::max(1, (d + 1) / 2);
}

std::int64_t pair_program_size(const PreparedTree& tree) {
  // Subtree sizes and leaf counts, children after parents in pre-order.
  std::vector<std::int64_t> size(static_cast<std::size_t>(tree.size), 1), leaves(size.size(), 1);
  // Children have larger indices than their parent, so the backward pass finds both already
  // summed.
  for (int u = tree.size - 1; u >= 0; --u) {
    if (tree.left[u] < 0) continue;
    size[u] = 1 + size[tree.left[u]] + size[tree.right[u]];
    leaves[u] = leaves[tree.left[u]] + leaves[tree.right[u]];
  }
  // The count saturates here instead of overflowing; the test below is made in double before the
  // integer sum is formed.
  const std::int64_t cap = std::numeric_limits<std::int64_t>::max() / 4;
  // Starts with the diagonal pairs (a, a), one per node. A full tree of depth 2 then adds 7 at the
  // root and 1 at each child, 16 in all.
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

ProgramSource::ProgramSource(const PreparedTree& tree, bool pairs) : tree_(tree), pairs_(pairs) {
  // Feature counts 5 and 6 both need 3 points, so both ask for the grid of 5.
  const int d = std::max(1, 2 * program_grid_points(tree, pairs) - 1);
  const EvalGrid grid = make_eval_grid(d);
  m_ = grid_size(grid);
  points_ = grid.points;
  complements_ = grid.complements;
  weights_ = grid.grid_weights;
  // On a pair's path both copies may descend to the full depth one after the other, hence twice
  // the tree's depth.
  const int depth = pairs ? 2 * tree.depth + 1 : tree.depth + 1;
  feature_at_.assign(static_cast<std::size_t>(depth) + 1, -1);
  saved_last_.assign(feature_at_.size(), -1);
  cumulative_at_.assign(feature_at_.size(), 1.0);
  last_depth_.assign(tree.features.size(), -1);
  stack_.push_back({0, 0, 0, 0, Edge{}});
}

ProgramSource::Edge ProgramSource::child_edge(int u, bool right, bool squared) const {
  const int c = right ? tree_.right[u] : tree_.left[u];
  const double pc = tree_.prob[c];
  // On the diagonal both copies take the same branch, so its probability counts twice: 0.4 becomes
  // 0.16.
  return {tree_.local[u], squared ? pc * pc : pc, 2 * u + (right ? 1 : 0)};
}

void ProgramSource::emit(Program& out, int depth, const Edge& edge, bool is_leaf, double value) {
  // Leave the nodes of the path below this depth, restoring the features'
  // last occurrences.
  while (path_length_ > depth) {
    // Unwinds from the deepest node up, so a feature entered several times gets its earlier depths
    // back in reverse order.
    --path_length_;
    const int f = feature_at_[path_length_];
    if (f >= 0) last_depth_[f] = saved_last_[path_length_];
  }
  const int f = edge.feature;
  int prev = -1;
  double a_prev = 1.0;
  if (f >= 0) {
    prev = last_depth_[f];
    if (prev >= 0) a_prev = cumulative_at_[prev];
    saved_last_[depth] = prev;
    last_depth_[f] = depth;
  }
  const double a = a_prev * edge.factor;
  feature_at_[depth] = f;
  cumulative_at_[depth] = a;
  path_length_ = depth + 1;

  out.depth.push_back(depth);
  out.feature.push_back(f);
  out.prev_depth.push_back(prev);
  out.bit.push_back(edge.bit);
  out.is_leaf.push_back(is_leaf ? 1 : 0);
  const double e = edge.factor;
  // A leaf's value is folded into its ratios.
  const double scale = is_leaf ? value : 1.0;
  out.edge.push_back(e * scale);
  const std::size_t at = out.consts.size();
  out.consts.resize(at + 4 * static_cast<std::size_t>(m_), 0.0);
  // The root enters through no feature and keeps zero constants.
  if (f >= 0) {
    double* c = out.consts.data() + at;
    const double ap = a_prev;
    for (int k = 0; k < m_; ++k) {
      const double t = points_[k], s = complements_[k];  // s = 1 - t
      // Take t = 0.5, ap = 1 and e = 0.4: then a = 0.4, fp = 1 and f1 = 0.7, so the ratios 0.7 and
      // 0.2 are stored as 0.3 and -0.2, and the log-derivative changes are about 0.857 and -2.
      const double fp = s * ap + t;                      // previous factor with b = 1, > 0
      const double f1 = s * a + t;                       // this factor with b = 1, > 0
      const double dp = (1.0 - ap) / fp;                 // previous log-derivative with b = 1
      // Ratios as differences from the ratio with b already 0, which is the
      // branch probability e of the entering split.
      c[4 * k + 0] = (f1 / fp - e) * scale;
      c[4 * k + 1] = (s * a / fp - e) * scale;
      c[4 * k + 2] = (1.0 - a) / f1 - dp;
      // With b = 0 the factor is (1 - t) A: log-derivative -1 / (1 - t).
      // A = 0 leaves nothing below this node, so no change is needed.
      c[4 * k + 3] = a > 0.0 ? -1.0 / s - dp : 0.0;
    }
  }
  ++out.size;
}

bool ProgramSource::next(Program& out, std::int64_t max_nodes) {
  out.size = 0;
  out.m = m_;
  out.features = static_cast<int>(tree_.features.size());
  out.max_depth = static_cast<int>(feature_at_.size()) - 1;
  out.grid_weights = weights_;
  for (auto* v : {&out.depth, &out.feature, &out.prev_depth, &out.bit}) v->clear();
  out.is_leaf.clear();
  out.edge.clear();
  out.consts.clear();
  const PreparedTree& t = tree_;
  // One node is emitted per turn, so max_nodes is met exactly. It must be at least 1, since an
  // empty stretch is reported as the end.
  while (!stack_.empty() && out.size < max_nodes) {
    Task task = stack_.back();
    stack_.pop_back();
    const int a = task.a, c = task.c;
    const int d = task.depth + 1;
    // The first copy has reached its leaf, so this same node already starts the second copy's walk
    // and the pair is emitted once.
    if (task.state == 1 && t.left[a] < 0) task.state = 2;
    if (task.state == 0) {
      const bool leaf = t.left[a] < 0;
      const double value = leaf ? (pairs_ ? t.value[a] * t.value[a] : t.value[a]) : 0.0;
      emit(out, task.depth, task.edge, leaf, value);
      if (leaf) continue;
      const int l = t.left[a], r = t.right[a];
      // The copies part here, one left and one right. No row can follow both, hence bit -1, and
      // the factor is the product of both probabilities. Pushed first, this task runs after both
      // diagonal subtrees.
      if (pairs_) stack_.push_back({1, l, r, d, Edge{t.local[a], t.prob[l] * t.prob[r], -1}});
      stack_.push_back({0, r, r, d, child_edge(a, true, pairs_)});
      stack_.push_back({0, l, l, d, child_edge(a, false, pairs_)});
    } else if (task.state == 1) {
      emit(out, task.depth, task.edge, false, 0.0);
      stack_.push_back({1, t.right[a], c, d, child_edge(a, true, false)});
      stack_.push_back({1, t.left[a], c, d, child_edge(a, false, false)});
    } else {
      const bool leaf = t.left[c] < 0;
      // Each unordered pair is visited once, hence the 2. Leaf values 3 and 5 give 9, 25 and 30,
      // which sum to (3 + 5)^2 = 64.
      emit(out, task.depth, task.edge, leaf, leaf ? 2.0 * t.value[a] * t.value[c] : 0.0);
      if (leaf) continue;
      stack_.push_back({2, a, t.right[c], d, child_edge(c, true, false)});
      stack_.push_back({2, a, t.left[c], d, child_edge(c, false, false)});
    }
  }
  return out.size > 0;
}

namespace {

Program whole_program(const PreparedTree& tree, bool pairs, std::int64_t size, Program p) {
  ProgramSource source(tree, pairs);
  const auto n = static_cast<std::size_t>(size);
  for (auto* v : {&p.depth, &p.feature, &p.prev_depth, &p.bit}) v->reserve(n);
  p.is_leaf.reserve(n);
  p.edge.reserve(n);
  p.consts.reserve(n * 4 * static_cast<std::size_t>(program_grid_points(tree, pairs)));
  source.next(p, std::numeric_limits<std::int64_t>::max());
  // Replaces the bound set by next with the depth really reached.
  int deepest = 0;
  for (const int d : p.depth) deepest = std::max(deepest, d);
  p.max_depth = deepest;
  return p;
}

}  // namespace

Program make_path_program(const PreparedTree& tree, Program reuse) {
  return whole_program(tree, false, tree.size, std::move(reuse));
}

Program make_pair_program(const PreparedTree& tree, Program reuse) {
  const std::int64_t size = pair_program_size(tree);
  // Program counts its nodes in an int; a saturated count is caught here too.
  if (size > 0x7fffffff) mivra::fail("a tree with %d leaves is too large to pair with itself", tree.leaves);
  return whole_program(tree, true, size, std::move(reuse));
}

}  // namespace mivra_ensemble
