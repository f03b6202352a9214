// The Shapley interaction matrix of a tree's (or the whole model's) game
// given on every subset of its own players, added to a row's matrix over
// all the players: half the interaction index off the diagonal, the main
// effect on it, so that rows sum to the Shapley values
// (add_shapley_interactions() of shapley_sums.h). Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/shapley_sums.h"

namespace mivra_ensemble {

// The weights of a game of `players` players, kept while the count stays.
struct InteractionWeights {
  int players = -1;
  std::vector<double> w, w2;
  void set(int F) {
    if (F == players) return;
    shapley_weights(F, w);
    interaction_weights(F, w2);
    players = F;
  }
};

// Adds the interaction matrix of the game g (g[S]: bit k of S for local
// player k, which is player features[k]; null features: local player k is
// player k) over F players to out, a P x P column-major matrix.
inline void add_table_interactions(const double* g, const int* features, int F, int P, double* out,
                                   InteractionWeights& weights) {
  if (F == 0) return;
  weights.set(F);
  const std::int64_t stride = P;
  add_shapley_interactions(g, F, weights.w, weights.w2, [&](int j, int k) -> double& {
    const int a = features ? features[j] : j, b = features ? features[k] : k;
    return out[a + stride * b];
  });
}

}  // namespace mivra_ensemble
