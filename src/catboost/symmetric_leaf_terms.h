// Per-leaf Shapley terms of one symmetric tree, from its level players and
// the branch weights of its nodes.
//
// For a leaf, v(S) is the tree's expected output when the players in S follow
// the leaf's branches and the others are averaged by the branch weights (the
// path-dependent expectation of TreeSHAP). T0[p] is the Shapley value of
// player p in v, T2[p] its Shapley value in v^2. Every row that reaches the
// leaf shares these terms.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace mivra_symmetric {

// binom(k - 1, s) in double, multiplying up from the smaller side.
inline double binomial_km1_s(int k, int s) {
  const int r = std::min(s, k - 1 - s);
  double binom = 1.0;
  for (int i = 1; i <= r; ++i) {
    binom = binom * (k - 1 - r + i);
    binom = binom / i;
  }
  return binom;
}

// Reusable tables of one computation.
struct LeafTermsWork {
  std::vector<double> below, level;
};

// Terms of leaf `leaf` of a tree of depth 1..30 in heap layout (bit D - 1 - k
// of the leaf is the branch at level k). level_player[k] is the player split
// at level k (a player may split at several levels); weights(node, &left,
// &right) gives the branch weights of internal heap node `node`;
// leaf_value[c] is the output of leaf c. Calls add(player, t0, t2) once per
// distinct level player, in the order of their last level first.
template <class Weights, class Add>
void symmetric_leaf_terms(int depth, const int* level_player, const Weights& weights, const double* leaf_value,
                          int leaf, LeafTermsWork& work, const Add& add) {
  // Level players, and P(0) with the length of every suffix list: each P(j+1)
  // is a prefix of P(j), so P(j) is the first list_size[j] players.
  std::array<int, 31> players{};
  std::array<int, 32> list_size{};
  int k = 0;
  for (int j = depth - 1; j >= 0; --j) {
    const int f = level_player[j];
    if (std::find(players.begin(), players.begin() + k, f) == players.begin() + k) players[k++] = f;
    list_size[j] = k;
  }
  list_size[depth] = 0;

  // Level D: one entry per leaf, its output.
  const std::size_t n_leaves = std::size_t{1} << depth;
  std::vector<double>& below = work.below;
  std::vector<double>& level = work.level;
  below.assign(leaf_value, leaf_value + n_leaves);
  for (int j = depth - 1; j >= 0; --j) {
    const std::size_t width = std::size_t{1} << list_size[j];
    const std::size_t child_width = std::size_t{1} << list_size[j + 1];
    const int held_bit = static_cast<int>(
        std::find(players.begin(), players.begin() + list_size[j], level_player[j]) - players.begin());
    // Projecting a mask over P(j) onto its prefix P(j+1) keeps the low bits.
    const std::size_t child_mask = child_width - 1;
    const bool goes_right = ((leaf >> (depth - 1 - j)) & 1) != 0;
    const std::size_t n_nodes = std::size_t{1} << j;
    level.resize(n_nodes * width);
    for (std::size_t r = 0; r < n_nodes; ++r) {
      double w_left = 0.0, w_right = 0.0;
      weights(n_nodes - 1 + r, &w_left, &w_right);
      const double* v_left = below.data() + (2 * r) * child_width;
      const double* v_right = below.data() + (2 * r + 1) * child_width;
      double* v = level.data() + r * width;
      for (std::size_t m = 0; m < width; ++m) {
        const std::size_t s = m & child_mask;
        if ((m >> held_bit) & 1U) {
          v[m] = goes_right ? v_right[s] : v_left[s];
        } else {
          v[m] = v_left[s] * w_left + v_right[s] * w_right;
        }
      }
    }
    below.swap(level);
  }

  // `below` is the root's table over subsets of P(0).
  std::array<double, 31> sum0{};
  std::array<double, 31> sum2{};
  const std::size_t n_masks = std::size_t{1} << k;
  for (std::size_t S = 0; S < n_masks; ++S) {
    int s = 0;
    for (std::size_t b = S; b != 0; b &= b - 1) ++s;
    const double w = 1.0 / (k * binomial_km1_s(k, s));
    const double b0 = below[S];
    for (int p = 0; p < k; ++p) {
      if ((S >> p) & 1U) continue;
      const double a = below[S | (std::size_t{1} << p)];
      sum0[p] = (a - b0) * w + sum0[p];
      sum2[p] = (a * a - b0 * b0) * w + sum2[p];
    }
  }
  for (int p = 0; p < k; ++p) add(players[p], sum0[p], sum2[p]);
}

}  // namespace mivra_symmetric
