// Shapley values and pairwise interactions of a game given on every subset
// of its players, and the weights they are summed with: the one place the
// games over subsets (the whole-model game, the log-loss games of trees) and
// the subset tables of the kernels take them from. Plain C++: no R headers.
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

// c with a zero bit inserted at position `at`: the bits of c from `at` up
// move one place up. Counting c up runs through the subsets without that
// bit in increasing order.
inline std::size_t insert_zero_bit(std::size_t c, int at) {
  const std::size_t low = (std::size_t(1) << at) - 1;
  return (c & low) | ((c & ~low) << 1);
}

// Adds to out(l, j) the Shapley value of player j of the game of lane l
// (l < Lanes), the games held side by side: g[S * Lanes + l] is lane l's
// value of the players whose bits are set in S (S < 2^players); w from
// shapley_weights(). Each value is summed over the subsets in their order,
// so a lane's sums do not depend on the other lanes.
template <int Lanes, class Out>
void add_shapley_values_in_lanes(const double* g, int players, const std::vector<double>& w, Out&& out) {
  if (players == 0) return;
  const std::size_t half = std::size_t(1) << (players - 1);
  for (int j = 0; j < players; ++j) {
    const std::size_t bit = std::size_t(1) << j;
    double sum[Lanes] = {};
    // The subsets without j, in increasing order.
    for (std::size_t c = 0; c < half; ++c) {
      const std::size_t S = insert_zero_bit(c, j);
      const double wc = w[__builtin_popcountll(c)];
      const double* with = g + (S | bit) * Lanes;
      const double* without = g + S * Lanes;
      for (int l = 0; l < Lanes; ++l) sum[l] += wc * (with[l] - without[l]);
    }
    for (int l = 0; l < Lanes; ++l) out(l, j) += sum[l];
  }
}

// Adds to out(j) the Shapley value of player j of the game g, g[S] being the
// value of the players whose bits are set in S (S < 2^players); w from
// shapley_weights(). Each value is summed over the subsets in their order.
template <class Out>
void add_shapley_values(const double* g, int players, const std::vector<double>& w, Out&& out) {
  add_shapley_values_in_lanes<1>(g, players, w, [&](int, int j) -> double& { return out(j); });
}

// w2[s] = s! (P - 2 - s)! / (P - 1)! for a coalition of s of the other P - 2
// players, the weights of the Shapley interaction index, from w2[0] =
// 1 / (P - 1) by w2[s + 1] = w2[s] (s + 1) / (P - 2 - s); one entry 0 when P
// is below 2.
inline void interaction_weights(int players, std::vector<double>& w2) {
  w2.assign(static_cast<std::size_t>(std::max(players - 1, 1)), 0.0);
  if (players < 2) return;
  w2[0] = 1.0 / (players - 1);
  for (int s = 0; s + 2 < players; ++s) w2[s + 1] = w2[s] * (s + 1) / (players - 2 - s);
}

// Adds to out(j, k), for j != k, half the Shapley interaction index of
// players j and k of the game g (g[S] as in add_shapley_values()),
//   I_jk = sum_{S without j, k} w2[|S|] (g[S+j+k] - g[S+j] - g[S+k] + g[S]),
// to both out(j, k) and out(k, j); and to out(j, j) the main effect, player
// j's Shapley value less its half interactions with every other player, so
// that each row of the added matrix sums to that player's Shapley value.
// w from shapley_weights(), w2 from interaction_weights(). The games of
// Lanes lanes side by side (g[S * Lanes + l], out(l, j, k)) in
// add_shapley_interactions_in_lanes(), each lane summed as alone.
template <int Lanes, class Out>
void add_shapley_interactions_in_lanes(const double* g, int players, const std::vector<double>& w,
                                       const std::vector<double>& w2, Out&& out) {
  add_shapley_values_in_lanes<Lanes>(g, players, w, [&](int l, int j) -> double& { return out(l, j, j); });
  const std::size_t quarter = players >= 2 ? std::size_t(1) << (players - 2) : 0;
  for (int j = 0; j < players; ++j) {
    const std::size_t bj = std::size_t(1) << j;
    for (int k = j + 1; k < players; ++k) {
      const std::size_t bk = std::size_t(1) << k;
      double sum[Lanes] = {};
      // The subsets without j and k, in increasing order.
      for (std::size_t c = 0; c < quarter; ++c) {
        const std::size_t S = insert_zero_bit(insert_zero_bit(c, j), k);
        const double wc = w2[__builtin_popcountll(c)];
        const double* both = g + (S | bj | bk) * Lanes;
        const double* only_j = g + (S | bj) * Lanes;
        const double* only_k = g + (S | bk) * Lanes;
        const double* none = g + S * Lanes;
        for (int l = 0; l < Lanes; ++l) sum[l] += wc * (both[l] - only_j[l] - only_k[l] + none[l]);
      }
      for (int l = 0; l < Lanes; ++l) {
        const double half = 0.5 * sum[l];
        out(l, j, k) += half;
        out(l, k, j) += half;
        out(l, j, j) -= half;
        out(l, k, k) -= half;
      }
    }
  }
}

template <class Out>
void add_shapley_interactions(const double* g, int players, const std::vector<double>& w,
                              const std::vector<double>& w2, Out&& out) {
  add_shapley_interactions_in_lanes<1>(g, players, w, w2,
                                       [&](int, int j, int k) -> double& { return out(j, k); });
}

}  // namespace mivra_ensemble
