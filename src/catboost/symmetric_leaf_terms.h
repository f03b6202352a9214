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
  std::vector<std::vector<double>> tables;  // all leaves: one table per level
};

// The distinct level players, by their last level first, and for each level
// j the length of the list of players at levels j..D-1: each such list is a
// prefix of the next one up, so list j is the first list_size[j] players.
struct LevelPlayers {
  std::array<int, 31> players{};
  std::array<int, 32> list_size{};
  int count = 0;
};

inline LevelPlayers level_players(int depth, const int* level_player) {
  LevelPlayers lp;
  for (int j = depth - 1; j >= 0; --j) {
    const int f = level_player[j];
    if (std::find(lp.players.begin(), lp.players.begin() + lp.count, f) == lp.players.begin() + lp.count) {
      lp.players[lp.count++] = f;
    }
    lp.list_size[j] = lp.count;
  }
  lp.list_size[depth] = 0;
  return lp;
}

// Level j's table from level j + 1's (`below`), for rows that go right at
// level j when goes_right is set: node r's entry for a subset m of the
// players at levels j..D-1 is v(m) of the subtree under r.
template <class Weights>
void level_table(int depth, int j, const int* level_player, const LevelPlayers& lp, const Weights& weights,
                 bool goes_right, const std::vector<double>& below, std::vector<double>& level) {
  (void)depth;
  const std::size_t width = std::size_t{1} << lp.list_size[j];
  const std::size_t child_width = std::size_t{1} << lp.list_size[j + 1];
  const int held_bit = static_cast<int>(
      std::find(lp.players.begin(), lp.players.begin() + lp.list_size[j], level_player[j]) - lp.players.begin());
  // Projecting a mask over list j onto its prefix, list j + 1, keeps the low bits.
  const std::size_t child_mask = child_width - 1;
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
}

// The Shapley values of the players in v and in v^2 from the root's table
// over subsets of all level players; add(player, t0, t2) for each.
template <class Add>
void root_terms(const LevelPlayers& lp, const std::vector<double>& root, const Add& add) {
  const int k = lp.count;
  std::array<double, 31> sum0{};
  std::array<double, 31> sum2{};
  // The Shapley weight of a coalition of s others, 1 / (k binom(k - 1, s)).
  std::array<double, 32> weight{};
  for (int s = 0; s < k; ++s) weight[s] = 1.0 / (k * binomial_km1_s(k, s));
  const std::size_t n_masks = std::size_t{1} << k;
  for (std::size_t S = 0; S < n_masks; ++S) {
    int s = 0;
    for (std::size_t b = S; b != 0; b &= b - 1) ++s;
    if (s == k) continue;  // no player is left to join
    const double w = weight[s];
    const double b0 = root[S];
    for (int p = 0; p < k; ++p) {
      if ((S >> p) & 1U) continue;
      const double a = root[S | (std::size_t{1} << p)];
      sum0[p] = (a - b0) * w + sum0[p];
      sum2[p] = (a * a - b0 * b0) * w + sum2[p];
    }
  }
  for (int p = 0; p < k; ++p) add(lp.players[p], sum0[p], sum2[p]);
}

// Terms of leaf `leaf` of a tree of depth 1..30 in heap layout (bit D - 1 - k
// of the leaf is the branch at level k). level_player[k] is the player split
// at level k (a player may split at several levels); weights(node, &left,
// &right) gives the branch weights of internal heap node `node`;
// leaf_value[c] is the output of leaf c. Calls add(player, t0, t2) once per
// distinct level player, in the order of their last level first.
template <class Weights, class Add>
void symmetric_leaf_terms(int depth, const int* level_player, const Weights& weights, const double* leaf_value,
                          int leaf, LeafTermsWork& work, const Add& add) {
  const LevelPlayers lp = level_players(depth, level_player);
  // Level D: one entry per leaf, its output.
  const std::size_t n_leaves = std::size_t{1} << depth;
  std::vector<double>& below = work.below;
  std::vector<double>& level = work.level;
  below.assign(leaf_value, leaf_value + n_leaves);
  for (int j = depth - 1; j >= 0; --j) {
    const bool goes_right = ((leaf >> (depth - 1 - j)) & 1) != 0;
    level_table(depth, j, level_player, lp, weights, goes_right, below, level);
    below.swap(level);
  }
  root_terms(lp, below, add);
}

// The terms of every leaf, as symmetric_leaf_terms() gives them, bit for bit;
// add(leaf, player, t0, t2). Level j's table depends only on the leaf's
// branches at levels j..D-1, so leaves that share those branches share it:
// the tables are built once per branch suffix, which costs about 2^(D+1)
// table entries per leaf instead of D 2^D.
template <class Weights, class Add>
void symmetric_all_leaf_terms(int depth, const int* level_player, const Weights& weights, const double* leaf_value,
                              LeafTermsWork& work, const Add& add) {
  const LevelPlayers lp = level_players(depth, level_player);
  const std::size_t n_leaves = std::size_t{1} << depth;
  std::vector<std::vector<double>>& tables = work.tables;  // tables[j]: level j's, for the current suffix
  tables.resize(static_cast<std::size_t>(depth) + 1);
  tables[static_cast<std::size_t>(depth)].assign(leaf_value, leaf_value + n_leaves);
  // Leaf c's branch at level j is bit D - 1 - j of c. The leaves are taken
  // in the order of q = c with its D bits reversed (bit j of q is the branch
  // at level j): when q moves on, bits 0..t of q change, so only the tables
  // of levels t..0 are rebuilt, and level j's is built 2^(D-j) times.
  for (std::size_t q = 0; q < n_leaves; ++q) {
    std::size_t c = 0;
    for (int b = 0; b < depth; ++b) c |= ((q >> b) & 1U) << (depth - 1 - b);
    int from = depth - 1;
    if (q > 0) {
      const std::size_t changed = q ^ (q - 1);
      from = 0;
      while ((changed >> (from + 1)) != 0) ++from;
    }
    for (int j = from; j >= 0; --j) {
      const bool goes_right = ((q >> j) & 1U) != 0;
      level_table(depth, j, level_player, lp, weights, goes_right, tables[static_cast<std::size_t>(j) + 1],
                  tables[static_cast<std::size_t>(j)]);
    }
    root_terms(lp, tables[0], [&](int player, double t0, double t2) { add(static_cast<int>(c), player, t0, t2); });
  }
}

}  // namespace mivra_symmetric
