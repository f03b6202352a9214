#include "ensemble/subset_plan.h"

#include <algorithm>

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

// Index maps from the compact subsets of set to those of its part sub: the
// map is additive over the bits of S, so each entry is the entry without
// its lowest bit plus that bit's image.
void append_restriction(std::uint32_t set, std::uint32_t sub, std::vector<std::uint32_t>& out) {
  std::uint32_t image[32];
  int in = 0, at = 0;
  for (int b = 0; b < 32; ++b) {
    const std::uint32_t bit = std::uint32_t(1) << b;
    if (!(set & bit)) continue;
    image[in++] = (sub & bit) ? (std::uint32_t(1) << at++) : 0;
  }
  const std::size_t start = out.size();
  const std::uint32_t size = std::uint32_t(1) << in;
  out.resize(start + size);
  std::uint32_t* map = out.data() + start;
  map[0] = 0;
  for (std::uint32_t s = 1; s < size; ++s) map[s] = map[s & (s - 1)] + image[__builtin_ctz(s)];
}

// Where every node's table sits in the arena: a node's children are placed
// just above it, the left child's table before the right one, so a subtree
// only reuses space that its parent's earlier work has released.
struct TableLayout {
  std::vector<std::uint32_t> set;  // features below each node
  std::vector<std::int64_t> off;   // first entry of each node's table
  std::int64_t peak = 0;           // arena entries
  std::int64_t entries = 0;        // table entries written per row
  std::int64_t map_entries = 0;    // index map entries
};

TableLayout table_layout(const PreparedTree& tree) {
  TableLayout layout;
  layout.set = feature_sets(tree);
  layout.off.assign(layout.set.size(), 0);
  for (int u = 0; u < tree.size; ++u) {
    const std::int64_t size = std::int64_t(1) << popcount(layout.set[u]);
    layout.entries += size;
    layout.peak = std::max(layout.peak, layout.off[u] + size);
    if (tree.left[u] < 0) continue;
    layout.map_entries += 2 * size;
    layout.off[tree.left[u]] = layout.off[u] + size;
    layout.off[tree.right[u]] = layout.off[u] + size + (std::int64_t(1) << popcount(layout.set[tree.left[u]]));
  }
  return layout;
}

}  // namespace

SubsetCost subset_cost(const PreparedTree& tree) {
  SubsetCost cost;
  const int F = static_cast<int>(tree.features.size());
  if (F > kMaxSubsetFeatures) return cost;
  const TableLayout layout = table_layout(tree);
  cost.work = layout.entries + (F > 0 ? static_cast<std::int64_t>(F) << (F - 1) : 0);
  cost.bytes = layout.peak * kSubsetLanes * 8 + layout.map_entries * 4 + static_cast<std::int64_t>(tree.size) * 64;
  return cost;
}

SubsetPlan make_subset_plan(const PreparedTree& tree) {
  SubsetPlan plan;
  const int F = static_cast<int>(tree.features.size());
  plan.features = F;
  const TableLayout layout = table_layout(tree);
  const std::vector<std::uint32_t>& set = layout.set;
  plan.arena = layout.peak;
  auto off = [&](int u) { return static_cast<int>(layout.off[u]); };
  // Post-order: a child's table is complete before its sibling's subtree
  // reuses the space above it, and both before their parent reads them.
  std::vector<std::pair<int, bool>> stack{{0, false}};
  while (!stack.empty()) {
    const auto [u, expanded] = stack.back();
    stack.pop_back();
    if (tree.left[u] >= 0 && !expanded) {
      stack.push_back({u, true});
      stack.push_back({tree.right[u], false});
      stack.push_back({tree.left[u], false});
      continue;
    }
    plan.node.push_back(u);
    plan.off.push_back(off(u));
    if (tree.left[u] < 0) {
      plan.off_left.push_back(0);
      plan.off_right.push_back(0);
      plan.bits.push_back(-1);
      plan.gpos.push_back(0);
      plan.prob_left.push_back(0.0);
      plan.prob_right.push_back(0.0);
      plan.value.push_back(tree.value[u]);
      plan.map_at.push_back(0);
      continue;
    }
    const int l = tree.left[u], r = tree.right[u];
    const std::uint32_t here = set[u];
    const std::uint32_t g = std::uint32_t(1) << tree.local[u];
    plan.off_left.push_back(off(l));
    plan.off_right.push_back(off(r));
    plan.bits.push_back(popcount(here));
    plan.gpos.push_back(popcount(here & (g - 1)));
    plan.prob_left.push_back(tree.prob[l]);
    plan.prob_right.push_back(tree.prob[r]);
    plan.value.push_back(0.0);
    plan.map_at.push_back(static_cast<std::int64_t>(plan.maps.size()));
    append_restriction(here, set[l], plan.maps);
    append_restriction(here, set[r], plan.maps);
  }
  // w(s) = s! (F - 1 - s)! / F!, from w(0) = 1 / F upwards.
  plan.weights.assign(static_cast<std::size_t>(std::max(F, 1)), 0.0);
  if (F > 0) {
    plan.weights[0] = 1.0 / F;
    for (int s = 0; s + 1 < F; ++s) plan.weights[s + 1] = plan.weights[s] * (s + 1) / (F - 1 - s);
  }
  return plan;
}

SubsetView subset_view(const SubsetPlan& plan) {
  return {static_cast<int>(plan.node.size()), plan.features, plan.node.data(), plan.off.data(),
          plan.off_left.data(), plan.off_right.data(), plan.bits.data(), plan.gpos.data(),
          plan.prob_left.data(), plan.prob_right.data(), plan.value.data(), plan.map_at.data(),
          plan.maps.data(), plan.weights.data()};
}

}  // namespace mivra_ensemble
