/*
 * Tabulates each leaf's Shapley terms for a symmetric tree by handing its levels to the shared
 * symmetric-tree routine and storing what its callback reports. The step and byte estimates follow
 * the same table sizes without building anything, so a change to the layout must be carried over
 * to them.
 */
#include "ensemble/oblivious_plan.h"

#include <algorithm>
#include <cstddef>

#include "catboost/symmetric_leaf_terms.h"

namespace mivra_ensemble {

ObliviousPlan make_oblivious_plan(const PreparedTree& tree) {
  const ObliviousLevels& levels = tree.levels;
  const int depth = levels.depth;
  ObliviousPlan plan;
  plan.features = static_cast<int>(tree.features.size());
  const std::size_t leaves = std::size_t{1} << depth;
  const std::size_t F = static_cast<std::size_t>(plan.features);
  plan.terms.assign(leaves * 2 * F, 0.0);
  auto weights = [&levels](std::size_t node, double* left, double* right) {
    *left = levels.prob_left[node];
    *right = levels.prob_right[node];
  };
  mivra_symmetric::LeafTermsWork work;
  mivra_symmetric::symmetric_all_leaf_terms(depth, levels.local.data(), weights, levels.leaf_value.data(), work,
                                            [&](int c, int k, double t0, double sq) {
                                              // With 2 players a leaf takes 4 entries, so leaf 5
                                              // starts at terms[20]: TreeSHAP values at 20 and 21,
                                              // squared terms at 22 and 23.
                                              double* phi = plan.terms.data() + static_cast<std::size_t>(c) * 2 * F;
                                              phi[k] = t0;
                                              phi[F + k] = sq;
                                            });
  return plan;
}

double oblivious_plan_steps(const PreparedTree& tree) {
  const ObliviousLevels& levels = tree.levels;
  const int depth = levels.depth;
  if (depth < 1) return 0.0;
  // Level j's table has 2^j nodes of 2^(players in levels j..D-1) entries
  // and is built 2^(D-j) times; each leaf's Shapley sums visit k 2^k pairs.
  std::vector<int> seen;
  double tables = 0.0;
  for (int j = depth - 1; j >= 0; --j) {
    // A player met again lower down does not enlarge the table. At depth 2, two distinct players
    // give tables 8 + 16 and sums 32, in all 56 steps; one repeated player gives 8 + 8 + 8 = 24.
    if (std::find(seen.begin(), seen.end(), levels.local[j]) == seen.end()) seen.push_back(levels.local[j]);
    tables += static_cast<double>(std::size_t{1} << depth) * static_cast<double>(std::size_t{1} << seen.size());
  }
  const double k = static_cast<double>(seen.size());
  return tables + k * static_cast<double>(std::size_t{1} << seen.size()) * static_cast<double>(std::size_t{1} << depth);
}

std::int64_t oblivious_plan_bytes(const PreparedTree& tree) {
  if (tree.levels.depth < 1) return 0;
  // Two doubles per leaf and player.
  return (std::int64_t{1} << tree.levels.depth) * static_cast<std::int64_t>(tree.features.size()) * 16;
}

}  // namespace mivra_ensemble
