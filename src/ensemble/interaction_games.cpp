#include "ensemble/interaction_games.h"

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
  // The root's table first: entry S of lane l at S * kLanes + l.
  const std::size_t size = std::size_t(1) << F;
  s.interaction.tables.resize(size);
  double* u = s.interaction.tables.data();
  const TreeStep step{options.tree_rule, scale, tree.expectation};
  const std::int64_t PP = static_cast<std::int64_t>(P) * P;
  const std::uint64_t steps = static_cast<std::uint64_t>(F * F) << F;
  for (int l = 0; l < valid; ++l) {
    mivra::poll_interrupt(steps);
    const double rho = step.meets(block.residual[row[l] - block.first], output[l]);
    for (std::size_t S = 0; S < size; ++S) {
      const double d = rho - scale * tables[S * kSubsetLanes + l];
      u[S] = d * d;
    }
    add_table_interactions(u, tree.features.data(), F, P, block.interactions.data() + (row[l] - block.first) * PP,
                           s.interaction.weights);
  }
}

}  // namespace mivra_ensemble
