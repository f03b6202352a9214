#include "ensemble/shap_interactions.h"

#include <algorithm>

#include "common/fail.h"
#include "ensemble/row_routing.h"
#include "ensemble/shapley_sums.h"
#include "ensemble/subset_values.h"
#include "general/eval_grid.h"

namespace mivra_ensemble {

namespace {

// Nanoseconds per row: of one lane's arithmetic step of the path kernel (a
// multiply-add at one grid point, in vectors of lanes), of one table entry
// written or summed by the table route (one row at a time), and of one
// entry added to the results. Measured with AVX-512 on random trees of 8 to
// 200 leaves over 2 to 12 features: the tables cost from 2.5 (two features)
// to several hundred times (twelve) as much as the paths on every one of
// them, so the automatic choice takes the paths; the tables stay the route
// a caller can force (Kernel::subsets) as a second computation.
constexpr double kPathStepNs = 0.1;
constexpr double kTableStepNs = 0.8;
constexpr double kScatterNs = 0.3;

// The players split on along each leaf's path: per leaf (in pre-order), for
// each of its players in the order of their first split from the root, the
// player, the product of the branch probabilities of its splits and the
// splits themselves (2 u left, 2 u + 1 right).
struct LeafPaths {
  std::vector<int> leaf_node, leaf_begin, player, cond_begin, cond;
  std::vector<double> z;
};

LeafPaths leaf_paths(const PreparedTree& tree) {
  LeafPaths out;
  std::vector<int> parent(static_cast<std::size_t>(tree.size), -1);
  for (int u = 0; u < tree.size; ++u) {
    if (tree.left[u] >= 0) parent[tree.left[u]] = parent[tree.right[u]] = u;
  }
  const int F = static_cast<int>(tree.features.size());
  std::vector<int> entry_of(static_cast<std::size_t>(F), -1), path;
  std::vector<std::vector<int>> conds(static_cast<std::size_t>(F));
  std::vector<double> z(static_cast<std::size_t>(F), 1.0);
  std::vector<int> order;
  out.leaf_begin.push_back(0);
  out.cond_begin.push_back(0);
  for (int leaf = 0; leaf < tree.size; ++leaf) {
    if (tree.left[leaf] >= 0) continue;
    path.clear();
    for (int c = leaf; parent[c] >= 0; c = parent[c]) path.push_back(c);
    order.clear();
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const int c = *it, u = parent[c];
      const int f = tree.local[u];
      if (entry_of[f] < 0) {
        entry_of[f] = static_cast<int>(order.size());
        order.push_back(f);
        z[f] = 1.0;
        conds[f].clear();
      }
      z[f] *= tree.prob[c];
      conds[f].push_back(2 * u + (c == tree.right[u] ? 1 : 0));
    }
    for (const int f : order) {
      out.player.push_back(f);
      out.z.push_back(z[f]);
      out.cond.insert(out.cond.end(), conds[f].begin(), conds[f].end());
      out.cond_begin.push_back(static_cast<int>(out.cond.size()));
      entry_of[f] = -1;
    }
    out.leaf_node.push_back(leaf);
    out.leaf_begin.push_back(static_cast<int>(out.player.size()));
  }
  return out;
}

// The pairs of local players that meet on some path, as slots (a < b) in
// increasing order of a * F + b.
void pair_slots(const LeafPaths& paths, int F, std::vector<int>& slot_a, std::vector<int>& slot_b) {
  std::vector<std::int64_t> keys;
  for (std::size_t l = 0; l + 1 < paths.leaf_begin.size(); ++l) {
    for (int i = paths.leaf_begin[l]; i < paths.leaf_begin[l + 1]; ++i) {
      for (int j = i + 1; j < paths.leaf_begin[l + 1]; ++j) {
        const int a = std::min(paths.player[i], paths.player[j]), b = std::max(paths.player[i], paths.player[j]);
        keys.push_back(static_cast<std::int64_t>(a) * F + b);
      }
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  slot_a.clear();
  slot_b.clear();
  for (const std::int64_t k : keys) {
    slot_a.push_back(static_cast<int>(k / F));
    slot_b.push_back(static_cast<int>(k % F));
  }
}

int slot_of(const InteractionPlan& plan, int a, int b) {
  if (a > b) std::swap(a, b);
  const int F = plan.features;
  const std::int64_t key = static_cast<std::int64_t>(a) * F + b;
  int lo = 0, hi = static_cast<int>(plan.slot_a.size());
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (static_cast<std::int64_t>(plan.slot_a[mid]) * F + plan.slot_b[mid] < key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The table route, row by row: v over every subset of the tree's players,
// then its Shapley interactions: phi gets the Shapley values (features x
// kLanes), pairs the whole interaction index of every slot (slots x kLanes),
// as the path kernel writes them.
void table_group(const PreparedTree& centred, const InteractionPlan& p, const unsigned* goes_left, int valid,
                 double* phi, double* pairs, ShapInteractionScratch& s) {
  const int F = p.features;
  const std::size_t size = std::size_t(1) << F;
  s.table.resize(size * subtree_tables(centred));
  s.matrix.resize(static_cast<std::size_t>(F) * F);
  for (int l = 0; l < valid; ++l) {
    lane_left(centred, goes_left, l, s.left);
    subtree_values(centred, s.left.data(), 0, s.table.data(), s.table.data() + size, size);
    std::fill(s.matrix.begin(), s.matrix.end(), 0.0);
    add_shapley_interactions(s.table.data(), F, p.weights, p.pair_weights,
                             [&](int a, int b) -> double& { return s.matrix[static_cast<std::size_t>(a) * F + b]; });
    for (int a = 0; a < F; ++a) {
      double sum = 0.0;
      for (int b = 0; b < F; ++b) sum += s.matrix[static_cast<std::size_t>(a) * F + b];
      phi[a * kLanes + l] = sum;
    }
    for (std::size_t k = 0; k < p.slot_a.size(); ++k) {
      pairs[k * kLanes + l] = 2.0 * s.matrix[static_cast<std::size_t>(p.slot_a[k]) * F + p.slot_b[k]];
    }
  }
}

}  // namespace

KernelChoice choose_interaction_kernel(const PreparedTree& tree, int t, Kernel kernel) {
  KernelChoice choice;
  const int F = static_cast<int>(tree.features.size());
  if (tree.size == 1 || F == 0) return choice;
  const LeafPaths paths = leaf_paths(tree);
  const int m = (std::max(1, tree.path_features) + 1) / 2;
  double steps = 0.0, pairs = 0.0;
  for (std::size_t l = 0; l + 1 < paths.leaf_begin.size(); ++l) {
    const double d = paths.leaf_begin[l + 1] - paths.leaf_begin[l];
    steps += m * (4.0 * d + 0.5 * d * (d - 1.0)) + 2.0;
    pairs += 0.5 * d * (d - 1.0);
  }
  std::vector<int> slot_a, slot_b;
  pair_slots(paths, F, slot_a, slot_b);
  const double scatter = kScatterNs * (2.0 * static_cast<double>(slot_a.size()) + 2.0 * F + tree.size);
  const double path_cost = kPathStepNs * steps + scatter;
  double table_cost = -1.0;
  if (F <= kMaxInteractionTablePlayers) {
    const double size = static_cast<double>(std::size_t(1) << F);
    table_cost = kTableStepNs * (tree.size * size + F * size / 2 + 1.25 * F * (F - 1.0) * size / 4) + scatter;
  }
  if (kernel == Kernel::subsets && table_cost < 0.0) {
    mivra::refuse_option("Tree %d: the interaction tables take trees over at most %d players; this one has %d.", t,
                         kMaxInteractionTablePlayers, F);
  }
  const bool table = kernel == Kernel::subsets ||
                     (kernel == Kernel::automatic && table_cost >= 0.0 && table_cost < path_cost);
  choice.kernel = table ? TreeKernel::subsets : TreeKernel::paths;
  choice.cost = table ? table_cost : path_cost;
  choice.bytes = static_cast<std::int64_t>(paths.cond.size() * 4 + paths.player.size() * (12 + 8 * m) + pairs * 4);
  return choice;
}

InteractionPlan make_interaction_plan(const PreparedTree& tree, TreeKernel kernel) {
  InteractionPlan plan;
  const int F = static_cast<int>(tree.features.size());
  plan.features = F;
  if (kernel == TreeKernel::leaf || F == 0) return plan;
  const LeafPaths paths = leaf_paths(tree);
  pair_slots(paths, F, plan.slot_a, plan.slot_b);
  if (kernel == TreeKernel::subsets) {
    plan.table = true;
    plan.centred = tree;
    shapley_weights(F, plan.weights);
    interaction_weights(F, plan.pair_weights);
    return plan;
  }
  const EvalGrid grid = make_eval_grid(std::max(1, tree.path_features));
  plan.m = grid_size(grid);
  plan.points = grid.points;
  plan.complements = grid.complements;
  plan.grid_weights = grid.grid_weights;
  for (const double c : grid.complements) plan.left_slope.push_back(-1.0 / c);
  plan.leaf_begin = paths.leaf_begin;
  plan.player = paths.player;
  plan.z = paths.z;
  plan.cond_begin = paths.cond_begin;
  plan.cond = paths.cond;
  for (const int u : paths.leaf_node) plan.leaf_value.push_back(tree.value[u]);
  for (std::size_t e = 0; e < plan.z.size(); ++e) {
    for (int q = 0; q < plan.m; ++q) {
      const double r = plan.complements[q] * plan.z[e] + plan.points[q];  // at least t > 0
      plan.follow_slope.push_back((1.0 - plan.z[e]) / r - plan.left_slope[q]);
    }
  }
  plan.pair_begin.push_back(0);
  for (std::size_t l = 0; l + 1 < plan.leaf_begin.size(); ++l) {
    const int b = plan.leaf_begin[l], e = plan.leaf_begin[l + 1];
    plan.max_entries = std::max(plan.max_entries, e - b);
    for (int i = b; i < e; ++i) {
      for (int j = i + 1; j < e; ++j) plan.pair_slot.push_back(slot_of(plan, plan.player[i], plan.player[j]));
    }
    plan.pair_begin.push_back(static_cast<int>(plan.pair_slot.size()));
  }
  return plan;
}

InteractionView interaction_view(const InteractionPlan& p) {
  return {static_cast<int>(p.leaf_value.size()), p.m, p.max_entries, p.leaf_begin.data(), p.leaf_value.data(),
          p.player.data(), p.z.data(), p.follow_slope.data(), p.cond_begin.data(), p.cond.data(),
          p.pair_begin.data(), p.pair_slot.data(), p.points.data(), p.complements.data(),
          p.grid_weights.data(), p.left_slope.data()};
}

void shap_interaction_group(const PreparedTree& tree, const InteractionPlan& plan, double scale, const KernelSet& ks,
                       const Input& in, const Block& block, std::int64_t start, int players, const Outputs& out,
                       ShapInteractionScratch& s) {
  std::int64_t row[kLanes];
  const int valid = group_rows(block, start, row);
  s.goes_left.resize(static_cast<std::size_t>(tree.size));
  route_group(tree, in, row, s.goes_left.data());
  double output[kLanes];
  group_outputs(tree, s.goes_left.data(), valid, output);
  for (int l = 0; l < valid; ++l) out.prediction[row[l]] += scale * output[l];
  const int F = plan.features;
  if (F == 0) return;
  const std::size_t slots = plan.slot_a.size();
  double* phi = s.phi.reserve(static_cast<std::size_t>(F) * kLanes);
  double* pairs = s.pairs.reserve(slots * kLanes);
  std::fill(phi, phi + static_cast<std::size_t>(F) * kLanes, 0.0);
  std::fill(pairs, pairs + slots * kLanes, 0.0);
  if (plan.table) {
    table_group(plan.centred, plan, s.goes_left.data(), valid, phi, pairs, s);
  } else {
    const InteractionView view = interaction_view(plan);
    double* scratch = s.kernel.reserve(static_cast<std::size_t>(interaction_scratch_doubles(view)));
    ks.interactions(view, s.goes_left.data(), scratch, phi, pairs);
  }
  // Half of each pair's index off the diagonal; the main effects on it.
  const std::int64_t n = in.n, column = n * players;
  const int* features = tree.features.data();
  s.diag.assign(phi, phi + static_cast<std::size_t>(F) * kLanes);
  for (std::size_t k = 0; k < slots; ++k) {
    const int a = plan.slot_a[k], b = plan.slot_b[k];
    const double* whole = pairs + k * kLanes;
    double* da = s.diag.data() + a * kLanes;
    double* db = s.diag.data() + b * kLanes;
    double* ab = out.shap_interactions + n * features[a] + column * features[b];
    double* ba = out.shap_interactions + n * features[b] + column * features[a];
    for (int l = 0; l < valid; ++l) {
      const double half = 0.5 * whole[l];
      da[l] -= half;
      db[l] -= half;
      ab[row[l]] += scale * half;
      ba[row[l]] += scale * half;
    }
  }
  for (int a = 0; a < F; ++a) {
    double* aa = out.shap_interactions + n * features[a] + column * features[a];
    double* shap = out.shap ? out.shap + n * features[a] : nullptr;
    for (int l = 0; l < valid; ++l) {
      aa[row[l]] += scale * s.diag[a * kLanes + l];
      if (shap) shap[row[l]] += scale * phi[a * kLanes + l];
    }
  }
}

}  // namespace mivra_ensemble
