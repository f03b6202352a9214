// The sums over subsets that every game over subsets shares, against their
// definitions by enumeration of permutations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "ensemble/shapley_sums.h"

using namespace mivra_ensemble;

namespace {

// Shapley values and Shapley interaction indices by the permutation
// definition: phi_j is the mean over orders of j's marginal contribution;
// I_jk the mean over orders where j and k are adjacent of their second
// difference at the players before them (each adjacent pair counted once,
// scaled by P (P - 1) / 2 / (P - 1)! to the index's weights).
void by_permutations(const std::vector<double>& g, int P, std::vector<double>& phi,
                     std::vector<double>& inter) {
  std::vector<int> order(P);
  std::iota(order.begin(), order.end(), 0);
  phi.assign(P, 0.0);
  inter.assign(P * P, 0.0);
  double orders = 0, adjacent = 0;
  do {
    orders += 1;
    unsigned S = 0;
    for (int i = 0; i < P; ++i) {
      const int j = order[i];
      phi[j] += g[S | (1u << j)] - g[S];
      if (i + 1 < P) {
        const int k = order[i + 1];
        const double d2 = g[S | (1u << j) | (1u << k)] - g[S | (1u << j)] - g[S | (1u << k)] + g[S];
        inter[j * P + k] += d2;
        inter[k * P + j] += d2;
      }
      S |= 1u << j;
    }
  } while (std::next_permutation(order.begin(), order.end()));
  // Each order holds P - 1 adjacent pairs; a given pair is adjacent, in
  // either order, in 2 (P - 1)! of the P! orders.
  adjacent = 2 * orders / P;
  for (double& v : phi) v /= orders;
  for (double& v : inter) v /= adjacent;
}

}  // namespace

TEST(ShapleySums, InteractionsMatchThePermutationDefinitionAndRowsSumToShapleyValues) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> z;
  for (int P : {1, 2, 3, 5, 6}) {
    std::vector<double> g(std::size_t(1) << P);
    for (double& v : g) v = z(rng);
    std::vector<double> w, w2, phi, inter;
    shapley_weights(P, w);
    interaction_weights(P, w2);
    by_permutations(g, P, phi, inter);
    std::vector<double> out(P * P, 0.0);
    add_shapley_interactions(g.data(), P, w, w2, [&](int j, int k) -> double& { return out[j * P + k]; });
    for (int j = 0; j < P; ++j) {
      double row = 0.0;
      for (int k = 0; k < P; ++k) {
        row += out[j * P + k];
        EXPECT_DOUBLE_EQ(out[j * P + k], out[k * P + j]);
        if (k != j) EXPECT_NEAR(out[j * P + k], 0.5 * inter[j * P + k], 1e-12) << P << " " << j << " " << k;
      }
      EXPECT_NEAR(row, phi[j], 1e-12) << P << " " << j;
    }
  }
}
