#include "ensemble/interaction_games.h"

#include <algorithm>

#include "common/interrupt.h"
#include "ensemble/row_routing.h"

namespace mivra_ensemble {

void interaction_group(const PreparedTree& tree, const SubsetView& view, std::int64_t arena, double scale,
                       const KernelSet& ks, const EngineOptions& options, const Input& in, Block& block,
                       std::int64_t start, const std::int64_t* order, int P, Scratch& s) {
  const int F = static_cast<int>(tree.features.size());
  if (F == 0) return;
  std::int64_t row[kLanes];
  const int valid = group_rows(block, start, row, order);
  s.goes_left.resize(static_cast<std::size_t>(tree.size));
  route_group(tree, in, row, s.goes_left.data());
  double output[kLanes];
  group_outputs(tree, s.goes_left.data(), valid, output);
  s.phi.resize(static_cast<std::size_t>(F) * kLanes);
  double* tables = s.arena.reserve(static_cast<std::size_t>(arena));
  ks.subsets(view, s.goes_left.data(), tables, s.phi.data(), nullptr);
  // The root's table first: entry S of lane l at S * kSubsetLanes + l;
  // the lanes' games side by side in the same layout.
  static_assert(kSubsetLanes == kLanes, "one pass of the subset kernel per group");
  const std::size_t size = std::size_t(1) << F;
  s.interaction.tables.resize(size * kLanes);
  double* u = s.interaction.tables.data();
  const TreeStep step{options.tree_rule, scale, tree.expectation};
  double rho[kLanes] = {};
  for (int l = 0; l < valid; ++l) rho[l] = step.meets(block.residual[row[l] - block.first], output[l]);
  for (std::size_t S = 0; S < size; ++S) {
    for (int l = 0; l < kLanes; ++l) {
      const double d = rho[l] - scale * tables[S * kLanes + l];
      u[S * kLanes + l] = d * d;
    }
  }
  mivra::poll_interrupt(static_cast<std::uint64_t>(F * F) << F);
  const std::int64_t PP = static_cast<std::int64_t>(P) * P;
  double* rows[kLanes];
  for (int l = 0; l < valid; ++l) rows[l] = block.interactions.data() + (row[l] - block.first) * PP;
  const int* features = tree.features.data();
  double unused = 0.0;  // lanes beyond the group's rows
  InteractionWeights& weights = s.interaction.weights;
  weights.set(F);
  add_shapley_interactions_in_lanes<kLanes>(u, F, weights.w, weights.w2, [&](int l, int j, int k) -> double& {
    if (l >= valid) return unused;
    return rows[l][features[j] + static_cast<std::int64_t>(P) * features[k]];
  });
}

void add_program_interactions(const PreparedTree& tree, double scale, const EngineOptions& options, Block& block,
                              const std::int64_t* row, int valid, const double* output, const double* phi,
                              const double* t2, const double* ih, const double* ih2, const double* residual) {
  const int F = static_cast<int>(tree.features.size());
  if (F == 0) return;
  const int P = block.interaction_players;
  const std::int64_t PP = static_cast<std::int64_t>(P) * P;
  const TreeStep step{options.tree_rule, scale, tree.expectation};
  const double square = scale * scale, twice = 2.0 * scale;
  const int* features = tree.features.data();
  for (int l = 0; l < valid; ++l) {
    const std::int64_t at = row[l] - block.first;
    double* m = block.interactions.data() + at * PP;
    const double rho = step.meets(residual[at], output[l]);
    for (int a = 0; a < F; ++a) {
      // The share, as the tree's shares are added (tree_games.cpp).
      double main = square * t2[a * kLanes + l] - twice * rho * phi[a * kLanes + l];
      for (int b = 0; b < F; ++b) {
        if (b == a) continue;
        const std::int64_t e = (static_cast<std::int64_t>(std::min(a, b)) * F + std::max(a, b)) * kLanes + l;
        const double half = 0.5 * (square * ih2[e] - twice * rho * ih[e]);
        main -= half;
        m[features[a] + static_cast<std::int64_t>(P) * features[b]] += half;
      }
      m[features[a] + static_cast<std::int64_t>(P) * features[a]] += main;
    }
  }
}

}  // namespace mivra_ensemble
