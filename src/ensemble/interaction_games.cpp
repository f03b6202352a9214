/*
 * Adds one tree's Shapley interaction shares to the P x P matrix of each row in a block, a group
 * of up to kLanes rows at a time. interaction_group tabulates the squared-error game for every
 * subset of the tree's features and takes the interactions from that table;
 * add_program_interactions instead combines interaction values it is handed. Both add to
 * block.interactions, so the matrices build up over the trees.
 */
#include "ensemble/interaction_games.h"

#include <algorithm>

#include "common/interrupt.h"
#include "ensemble/row_routing.h"

namespace mivra_ensemble {

void interaction_group(const PreparedTree& tree, const SubsetView& view, std::int64_t arena, double scale,
                       const KernelSet& ks, const EngineOptions& options, const Input& in, Block& block,
                       std::int64_t start, const std::int64_t* order, int P, Scratch& s) {
  const int F = static_cast<int>(tree.features.size());
  // A tree without splits has no players, so it has nothing to share out.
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
  // Zeroed because the loop over subsets runs over all kLanes lanes, also those without a row.
  double rho[kLanes] = {};
  for (int l = 0; l < valid; ++l) rho[l] = step.meets(block.residual[row[l] - block.first], output[l]);
  for (std::size_t S = 0; S < size; ++S) {
    for (int l = 0; l < kLanes; ++l) {
      // The game's value is the squared error left once S is known: with rho = 3, scale = 0.5 and
      // an entry of 2, d = 2 and u = 4.
      const double d = rho[l] - scale * tables[S * kLanes + l];
      u[S * kLanes + l] = d * d;
    }
  }
  // The count grows as F^2 * 2^F, for example 102400 at F = 10, and is announced before the long
  // pass.
  mivra::poll_interrupt(static_cast<std::uint64_t>(F * F) << F);
  const std::int64_t PP = static_cast<std::int64_t>(P) * P;
  double* rows[kLanes];
  for (int l = 0; l < valid; ++l) rows[l] = block.interactions.data() + (row[l] - block.first) * PP;
  const int* features = tree.features.data();
  double unused = 0.0;  // lanes beyond the group's rows
  InteractionWeights& weights = s.interaction.weights;
  weights.set(F);
  // The tree's own feature numbers j and k are mapped to players here: with P = 5 and features {1,
  // 4}, the pair (0, 1) lands in cell 1 + 5 * 4 = 21.
  add_shapley_interactions_in_lanes<kLanes>(u, F, weights.w, weights.w2, [&](int l, int j, int k) -> double& {
    if (l >= valid) return unused;
    return rows[l][features[j] + static_cast<std::int64_t>(P) * features[k]];
  });
}

// Expanding (rho - scale * e)^2 gives a constant, -2 * scale * rho * e and scale^2 * e^2. Shapley
// values are linear and ignore the constant, so the values for e and its square are enough.
void add_program_interactions(const PreparedTree& tree, double scale, const EngineOptions& options, Block& block,
                              const std::int64_t* row, int valid, const double* output, const double* phi,
                              const double* t2, const double* ih, const double* ih2, const double* residual,
                              std::vector<double>& diag) {
  const int F = static_cast<int>(tree.features.size());
  if (F == 0) return;
  const std::int64_t P = block.interaction_players, PP = P * P;
  const TreeStep step{options.tree_rule, scale, tree.expectation};
  const double square = scale * scale, twice = 2.0 * scale;
  const int* features = tree.features.data();
  double* m[kLanes];
  double twice_rho[kLanes];
  for (int l = 0; l < valid; ++l) {
    const std::int64_t at = row[l] - block.first;
    m[l] = block.interactions.data() + at * PP;
    twice_rho[l] = twice * step.meets(residual[at], output[l]);
  }
  // The shares, as the tree's shares are added (tree_games.cpp), less
  // each pair's half interaction.
  diag.resize(static_cast<std::size_t>(F) * kLanes);
  for (int a = 0; a < F; ++a) {
    for (int l = 0; l < valid; ++l) diag[a * kLanes + l] = square * t2[a * kLanes + l] - twice_rho[l] * phi[a * kLanes + l];
  }
  for (int a = 0; a < F; ++a) {
    for (int b = a + 1; b < F; ++b) {
      // Only entries with a < b are read; the result is written to both cells, which keeps the
      // matrix symmetric.
      const std::int64_t e = (static_cast<std::int64_t>(a) * F + b) * kLanes;
      const std::int64_t ab = features[a] + P * features[b], ba = features[b] + P * features[a];
      double* da = diag.data() + a * kLanes;
      double* db = diag.data() + b * kLanes;
      for (int l = 0; l < valid; ++l) {
        const double half = 0.5 * (square * ih2[e + l] - twice_rho[l] * ih[e + l]);
        // What goes off the diagonal is taken from both shares, so each row still sums to its
        // share: a share of 5 with a half of 2 leaves 3 on the diagonal.
        da[l] -= half;
        db[l] -= half;
        m[l][ab] += half;
        m[l][ba] += half;
      }
    }
  }
  // Done last, once every pair has been taken off the shares.
  for (int a = 0; a < F; ++a) {
    const std::int64_t aa = features[a] + P * features[a];
    for (int l = 0; l < valid; ++l) m[l][aa] += diag[a * kLanes + l];
  }
}

}  // namespace mivra_ensemble
