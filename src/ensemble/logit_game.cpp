#include "ensemble/logit_game.h"

#include <cmath>

#include "ensemble/subset_values.h"

namespace mivra_ensemble {

double logit_loss(double y, double z) {
  // log(1 + exp(z)) as z + log1p(exp(-z)) for positive z.
  const double softplus = z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z));
  return softplus - y * z;
}

double add_logit_tree(const PreparedTree& tree, double scale, double y, double margin, const unsigned char* left,
                      double* phi, std::int64_t stride, LogitScratch& s) {
  const int F = static_cast<int>(tree.features.size());
  const std::size_t size = std::size_t(1) << F;
  s.tables.resize(size * subtree_tables(tree));
  double* u = s.tables.data();
  subtree_values(tree, left, 0, u, u + size, size);
  const double output = u[size - 1];
  if (F == 0) return output;
  for (std::size_t S = 0; S < size; ++S) u[S] = logit_loss(y, margin + scale * u[S]);
  // w(k) = k! (F - 1 - k)! / F!, from w(0) = 1 / F by w(k + 1) = w(k) (k + 1) / (F - 1 - k).
  std::vector<double>& w = s.weights;
  w.assign(static_cast<std::size_t>(F), 1.0 / F);
  for (int k = 0; k + 1 < F; ++k) w[k + 1] = w[k] * (k + 1) / (F - 1 - k);
  for (int j = 0; j < F; ++j) {
    const std::size_t bit = std::size_t(1) << j;
    double sum = 0.0;
    for (std::size_t S = 0; S < size; ++S) {
      if (S & bit) continue;
      sum += w[__builtin_popcountll(S)] * (u[S | bit] - u[S]);
    }
    phi[static_cast<std::int64_t>(tree.features[j]) * stride] += sum;
  }
  return output;
}

}  // namespace mivra_ensemble
