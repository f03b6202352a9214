#include "ensemble/subset_plan.h"

#include <algorithm>

#include "ensemble/shapley_sums.h"

namespace mivra_ensemble {

namespace {

// Feature sets below every node as bit masks over the local features;
// children come after parents in pre-order, so a backward pass suffices.
std::vector<std::uint32_t> feature_sets(const PreparedTree& tree) {
  std::vector<std::uint32_t> set(static_cast<std::size_t>(tree.size), 0);
  for (int u = tree.size - 1; u >= 0; --u) {
    if (tree.left[u] < 0) continue;
    set[u] = set[tree.left[u]] | set[tree.right[u]] | (std::uint32_t(1) << tree.local[u]);
  }
  return set;
}

int popcount(std::uint32_t a) { return __builtin_popcount(a); }

// Index images from the compact subsets of set to those of its part sub:
// the image of each bit of set (in order) is that feature's bit in sub's
// index, or 0 when sub lacks it. A subset's index in sub is the sum of its
// bits' images.
void write_images(std::uint32_t set, std::uint32_t sub, std::uint32_t* out) {
  std::uint32_t next = 1;  // the bit of sub's next feature
  for (std::uint32_t rest = set; rest != 0; rest &= rest - 1) {
    const std::uint32_t bit = rest & (0u - rest);
    const bool in = (sub & bit) != 0;
    *out++ = in ? next : 0u;
    next <<= in ? 1 : 0;
  }
}

// Where every node's table sits in the arena: a split's right child just
// above it and its left child above that, so that the right child's table
// outlives the left subtree's work (the kernel builds right subtrees first)
// and a subtree only reuses space that its parent's earlier work released.
struct TableLayout {
  std::vector<std::uint32_t> set;  // features below each node
  std::vector<std::int64_t> off;   // first entry of each node's table
  std::int64_t peak = 0;           // arena entries
  std::int64_t entries = 0;        // table entries of the split nodes
  int splits = 0;
};

TableLayout table_layout(const PreparedTree& tree) {
  TableLayout layout;
  layout.set = feature_sets(tree);
  layout.off.assign(layout.set.size(), 0);
  for (int u = 0; u < tree.size; ++u) {
    const std::int64_t size = std::int64_t(1) << popcount(layout.set[u]);
    layout.peak = std::max(layout.peak, layout.off[u] + size);
    if (tree.left[u] < 0) continue;
    ++layout.splits;
    layout.entries += size;
    // The child built first keeps its table while the other's subtree is
    // built: the one with the smaller table.
    const int l = tree.left[u], r = tree.right[u];
    const bool keep_left = popcount(layout.set[l]) < popcount(layout.set[r]);
    const int first = keep_left ? l : r, second = keep_left ? r : l;
    layout.off[first] = layout.off[u] + size;
    layout.off[second] = layout.off[first] + (std::int64_t(1) << popcount(layout.set[first]));
  }
  return layout;
}

// The kernel's scratch in doubles (kernels.inc): the tables, the walk's
// list of visits (two doubles each), its stack (one each) and a word per node.
std::int64_t arena_doubles(std::int64_t peak, int splits, int depth, int nodes) {
  return peak * kSubsetLanes + 2 * static_cast<std::int64_t>(splits) + (depth + 3) + (nodes + 1) / 2;
}

}  // namespace

SubsetCost subset_cost(const PreparedTree& tree) {
  SubsetCost cost;
  const int F = static_cast<int>(tree.features.size());
  if (F > kMaxSubsetFeatures) return cost;
  const TableLayout layout = table_layout(tree);
  cost.work = layout.entries + (F > 0 ? static_cast<std::int64_t>(F) << (F - 1) : 0);
  cost.bytes = arena_doubles(layout.peak, layout.splits, tree.depth, tree.size) * 8 + static_cast<std::int64_t>(tree.size) * 80 +
               static_cast<std::int64_t>(layout.splits) * 2 * F * 4;
  return cost;
}

SubsetPlan make_subset_plan(const PreparedTree& tree) {
  SubsetPlan plan;
  const int F = static_cast<int>(tree.features.size());
  plan.features = F;
  const TableLayout layout = table_layout(tree);
  const std::vector<std::uint32_t>& set = layout.set;
  const std::size_t n = static_cast<std::size_t>(tree.size);
  plan.tables = layout.peak;
  plan.max_visits = layout.splits;
  plan.max_stack = tree.depth + 3;  // the walk writes one frame past its top
  plan.arena = arena_doubles(layout.peak, layout.splits, tree.depth, tree.size);
  plan.left = tree.left;
  plan.right = tree.right;
  plan.local = tree.local;
  plan.below = set;
  plan.off.resize(n);
  for (std::size_t u = 0; u < n; ++u) plan.off[u] = static_cast<int>(layout.off[u]);
  plan.bits.assign(n, 0);
  plan.gpos.assign(n, 0);
  plan.prob_left.assign(n, 0.0);
  plan.prob_right.assign(n, 0.0);
  plan.expect.assign(n, 0.0);
  plan.image_at.assign(n, 0);
  for (int u = tree.size - 1; u >= 0; --u) {
    const int l = tree.left[u], r = tree.right[u];
    if (l < 0) {
      plan.expect[u] = tree.value[u];
      continue;
    }
    plan.expect[u] = tree.prob[l] * plan.expect[l] + tree.prob[r] * plan.expect[r];
  }
  std::vector<int> parent(n, -1);
  for (int u = 0; u < tree.size; ++u) {
    if (tree.left[u] >= 0) parent[tree.left[u]] = parent[tree.right[u]] = u;
  }
  plan.same_above.assign(n, -1);
  for (int u = 0; u < tree.size; ++u) {
    if (tree.left[u] < 0) continue;
    int c = u, a = parent[u];
    while (a >= 0 && tree.local[a] != tree.local[u]) {
      c = a;
      a = parent[a];
    }
    if (a >= 0) plan.same_above[u] = c;
  }
  int images = 0;
  for (int u = 0; u < tree.size; ++u) {
    const int l = tree.left[u], r = tree.right[u];
    if (l < 0) continue;
    const std::uint32_t here = set[u];
    const std::uint32_t g = std::uint32_t(1) << tree.local[u];
    plan.bits[u] = popcount(here);
    plan.gpos[u] = popcount(here & (g - 1));
    plan.prob_left[u] = tree.prob[l];
    plan.prob_right[u] = tree.prob[r];
    plan.image_at[u] = images;
    images += 2 * plan.bits[u];
  }
  plan.images.resize(static_cast<std::size_t>(images));
  for (int u = 0; u < tree.size; ++u) {
    if (tree.left[u] < 0) continue;
    std::uint32_t* at = plan.images.data() + plan.image_at[u];
    write_images(set[u], set[tree.left[u]], at);
    write_images(set[u], set[tree.right[u]], at + plan.bits[u]);
  }
  shapley_weights(F, plan.weights);
  return plan;
}

SubsetView subset_view(const SubsetPlan& plan) {
  return {plan.features,         plan.max_visits,        plan.max_stack,       plan.tables,
          plan.left.data(),      plan.right.data(),      plan.local.data(),    plan.off.data(),
          plan.bits.data(),      plan.gpos.data(),       plan.below.data(),    plan.same_above.data(),
          plan.prob_left.data(),
          plan.prob_right.data(), plan.expect.data(),    plan.image_at.data(), plan.images.data(),
          plan.weights.data()};
}

}  // namespace mivra_ensemble
