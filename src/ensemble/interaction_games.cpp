#include "ensemble/interaction_games.h"

#include "common/interrupt.h"
#include "ensemble/row_routing.h"
#include "ensemble/subset_values.h"

namespace mivra_ensemble {

void interaction_group(const PreparedTree& tree, const PreparedTree& centred, double scale,
                       const EngineOptions& options, const Input& in, Block& block, std::int64_t start, int P,
                       Scratch& s) {
  const int F = static_cast<int>(tree.features.size());
  if (F == 0) return;
  std::int64_t row[kLanes];
  const int valid = group_rows(block, start, row);
  s.goes_left.resize(static_cast<std::size_t>(tree.size));
  route_group(tree, in, row, s.goes_left.data());
  const std::size_t size = std::size_t(1) << F;
  s.interaction.tables.resize(size * subtree_tables(centred));
  double* u = s.interaction.tables.data();
  const TreeStep step{options.tree_rule, scale, tree.expectation};
  const std::int64_t PP = static_cast<std::int64_t>(P) * P;
  const std::uint64_t steps = game_steps(tree, false, 1) + (static_cast<std::uint64_t>(F * F) << F);
  for (int l = 0; l < valid; ++l) {
    mivra::poll_interrupt(steps);
    lane_left(tree, s.goes_left.data(), l, s.interaction.left);
    subtree_values(centred, s.interaction.left.data(), 0, u, u + size, size);
    // The row's output is the table at every player known.
    const double rho = step.meets(block.residual[row[l] - block.first], u[size - 1] + tree.expectation);
    for (std::size_t S = 0; S < size; ++S) {
      const double d = rho - scale * u[S];
      u[S] = d * d;
    }
    add_table_interactions(u, tree.features.data(), F, P, block.interactions.data() + (row[l] - block.first) * PP,
                           s.interaction.weights);
  }
}

}  // namespace mivra_ensemble
