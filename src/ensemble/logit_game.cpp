/*
 * Overwrites one tree's table of conditional expectations with log-losses in place, then takes the
 * row's Shapley shares and optional interaction matrix from that same table.
 */
#include "ensemble/logit_game.h"

#include <cmath>

#include "ensemble/subset_values.h"
#include "ensemble/shapley_sums.h"

namespace mivra_ensemble {

double logit_loss(double y, double z) {
  // log(1 + exp(z)) as z + log1p(exp(-z)) for positive z.
  const double softplus = z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z));
  // At y = 1, z = 1000 this gives 1000 - 1000 = 0, where exp(z) itself would overflow.
  return softplus - y * z;
}

double add_logit_tree(const PreparedTree& tree, double scale, double y, double margin, const unsigned char* left,
                      double* phi, std::int64_t stride, LogitScratch& s, double* interactions, int P) {
  const int F = static_cast<int>(tree.features.size());
  const std::size_t size = std::size_t(1) << F;
  s.tables.resize(size * subtree_tables(tree));
  double* u = s.tables.data();
  subtree_values(tree, left, 0, u, u + size, size);
  // Must be read before the loop below turns the entries into losses; with F = 3 it is u[7], all
  // three player bits set.
  const double output = u[size - 1];
  if (F == 0) return output;
  for (std::size_t S = 0; S < size; ++S) u[S] = logit_loss(y, margin + scale * u[S]);
  shapley_weights(F, s.weights);
  add_shapley_values(u, F, s.weights,
                     [&](int j) -> double& { return phi[static_cast<std::int64_t>(tree.features[j]) * stride]; });
  if (interactions) add_table_interactions(u, tree.features.data(), F, P, interactions, s.interaction);
  return output;
}

}  // namespace mivra_ensemble
