// Shapley values of a game given on every subset of its players, and the
// weights they are summed with: the one place the games over subsets (the
// whole-model game, the log-loss games of trees) and the subset tables of
// the kernels take them from. Plain C++: no R headers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace mivra_ensemble {

// w[k] = k! (P - 1 - k)! / P! for a coalition of k of the P players, from
// w[0] = 1 / P by w[k + 1] = w[k] (k + 1) / (P - 1 - k); one entry 0 when P
// is 0.
inline void shapley_weights(int players, std::vector<double>& w) {
  w.assign(static_cast<std::size_t>(std::max(players, 1)), 0.0);
  if (players == 0) return;
  w[0] = 1.0 / players;
  for (int k = 0; k + 1 < players; ++k) w[k + 1] = w[k] * (k + 1) / (players - 1 - k);
}

// Adds to out(j) the Shapley value of player j of the game g, g[S] being the
// value of the players whose bits are set in S (S < 2^players); w from
// shapley_weights(). Each value is summed over the subsets in their order.
template <class Out>
void add_shapley_values(const double* g, int players, const std::vector<double>& w, Out&& out) {
  const std::size_t size = std::size_t(1) << players;
  for (int j = 0; j < players; ++j) {
    const std::size_t bit = std::size_t(1) << j;
    double sum = 0.0;
    for (std::size_t S = 0; S < size; ++S) {
      if (S & bit) continue;
      sum += w[__builtin_popcountll(S)] * (g[S | bit] - g[S]);
    }
    out(j) += sum;
  }
}

}  // namespace mivra_ensemble
