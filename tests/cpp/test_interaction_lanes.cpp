// The interaction sums of several games side by side in lanes: each lane's
// matrix is, bit for bit, that of its game alone, so a row's interaction
// shares do not depend on the rows that share its group.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ensemble/interaction_table.h"
#include "ensemble/shapley_sums.h"

using namespace mivra_ensemble;

TEST(InteractionLanes, EachLaneIsItsGameAlone) {
  constexpr int kL = 8;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> z;
  for (int P : {1, 2, 4, 7}) {
    const std::size_t size = std::size_t(1) << P;
    std::vector<double> lanes(size * kL);
    for (double& v : lanes) v = z(rng);
    std::vector<double> w, w2;
    shapley_weights(P, w);
    interaction_weights(P, w2);
    std::vector<double> side(kL * P * P, 0.0);
    add_shapley_interactions_in_lanes<kL>(lanes.data(), P, w, w2, [&](int l, int j, int k) -> double& {
      return side[(l * P + j) * P + k];
    });
    for (int l = 0; l < kL; ++l) {
      std::vector<double> g(size), alone(P * P, 0.0);
      for (std::size_t S = 0; S < size; ++S) g[S] = lanes[S * kL + l];
      // Through the players' embedding of a tree: local player k is player features[k].
      std::vector<int> features(P);
      for (int k = 0; k < P; ++k) features[k] = P - 1 - k;
      InteractionWeights weights;
      add_table_interactions(g.data(), features.data(), P, P, alone.data(), weights);
      for (int j = 0; j < P; ++j) {
        for (int k = 0; k < P; ++k) {
          EXPECT_EQ(side[(l * P + j) * P + k], alone[features[j] + P * features[k]]) << P << " " << l;
        }
      }
    }
  }
}
