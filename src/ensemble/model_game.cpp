#include "ensemble/model_game.h"

#include <algorithm>

#include "ensemble/subset_values.h"

namespace mivra_ensemble {

std::vector<std::uint32_t> game_embedding(const PreparedTree& tree) {
  const int F = static_cast<int>(tree.features.size());
  std::vector<std::uint32_t> out(std::size_t(1) << F, 0);
  for (std::size_t s = 1; s < out.size(); ++s) {
    const int k = __builtin_ctzll(s);
    out[s] = out[s & (s - 1)] | (std::uint32_t(1) << tree.features[k]);
  }
  return out;
}

void add_tree_to_game(const PreparedTree& tree, const std::vector<std::uint32_t>& embedding, double scale,
                      const unsigned char* left, GameScratch& s) {
  const std::size_t size = embedding.size();
  s.tables.resize(size * subtree_tables(tree));
  double* table = s.tables.data();
  subtree_values(tree, left, 0, table, table + size, size);
  // Moebius transform: table[S] becomes sum_{T in S} (-1)^{|S - T|} v(T).
  for (std::size_t bit = 1; bit < size; bit <<= 1) {
    for (std::size_t S = 0; S < size; ++S) {
      if (S & bit) table[S] -= table[S ^ bit];
    }
  }
  for (std::size_t S = 0; S < size; ++S) s.game[embedding[S]] += scale * table[S];
}

void finish_game(int players, double y, double* prediction, double* phi, std::int64_t stride, GameScratch& s) {
  const std::size_t size = std::size_t(1) << players;
  double* g = s.game.data();
  for (std::size_t bit = 1; bit < size; bit <<= 1) {  // zeta transform
    for (std::size_t S = 0; S < size; ++S) {
      if (S & bit) g[S] += g[S ^ bit];
    }
  }
  *prediction = g[size - 1];
  for (std::size_t S = 0; S < size; ++S) g[S] = (y - g[S]) * (y - g[S]);
  // w(k) = k! (P - 1 - k)! / P!, from w(0) = 1 / P by w(k + 1) = w(k) (k + 1) / (P - 1 - k).
  std::vector<double>& w = s.weights;
  if (static_cast<int>(w.size()) != players) {
    w.assign(static_cast<std::size_t>(players), 1.0 / players);
    for (int k = 0; k + 1 < players; ++k) w[k + 1] = w[k] * (k + 1) / (players - 1 - k);
  }
  for (int j = 0; j < players; ++j) {
    const std::size_t bit = std::size_t(1) << j;
    double sum = 0.0;
    for (std::size_t S = 0; S < size; ++S) {
      if (S & bit) continue;
      sum += w[__builtin_popcountll(S)] * (g[S | bit] - g[S]);
    }
    phi[j * stride] += sum;
  }
}

}  // namespace mivra_ensemble
