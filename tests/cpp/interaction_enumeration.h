// The Shapley interaction matrix of a game by its definition, for the tests
// of the engine's interaction routes: an enumeration written apart from the
// engine's own sums over subsets.
#pragma once

#include <vector>

// Adds to out(j, k), for the game v over every subset of P players (bit j of
// S: player j known), half the Shapley interaction index of j and k,
//   I_jk = sum_{S without j, k} |S|! (P - 2 - |S|)! / (P - 1)! (v[S+j+k] - v[S+j] - v[S+k] + v[S]),
// off the diagonal, and on it player j's Shapley value less its half
// interactions.
template <class Out>
void add_enumerated_interactions(const std::vector<double>& v, int P, Out&& out) {
  std::vector<double> fact(P + 1, 1.0);
  for (int k = 1; k <= P; ++k) fact[k] = fact[k - 1] * k;
  for (int j = 0; j < P; ++j) {
    double phi = 0.0, halves = 0.0;
    for (unsigned S = 0; S < v.size(); ++S) {
      if (S >> j & 1u) continue;
      const int s = __builtin_popcount(S);
      phi += fact[s] * fact[P - 1 - s] / fact[P] * (v[S | 1u << j] - v[S]);
    }
    for (int k = 0; k < P; ++k) {
      if (k == j) continue;
      const unsigned a = 1u << j, b = 1u << k;
      double index = 0.0;
      for (unsigned S = 0; S < v.size(); ++S) {
        if (S & (a | b)) continue;
        const int s = __builtin_popcount(S);
        index += fact[s] * fact[P - 2 - s] / fact[P - 1] * (v[S | a | b] - v[S | a] - v[S | b] + v[S]);
      }
      out(j, k) += 0.5 * index;
      halves += 0.5 * index;
    }
    out(j, j) += phi - halves;
  }
}
