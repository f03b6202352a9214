#include "ensemble/multinomial_game.h"

#include <algorithm>
#include <cmath>

#include "common/fail.h"
#include "ensemble/logit_sampled.h"
#include "ensemble/shapley_sums.h"
#include "ensemble/subset_values.h"

namespace mivra_ensemble {

double multinomial_loss(const double* m, int K, int y) {
  // (top - m_y) + log(1 + sum of the others' exp(m_c - top)), top the largest.
  int top = 0;
  for (int c = 1; c < K; ++c) top = m[c] > m[top] ? c : top;
  double others = 0.0;
  for (int c = 0; c < K; ++c) others += c == top ? 0.0 : std::exp(m[c] - m[top]);
  return (m[top] - m[y]) + std::log1p(others);
}

void multinomial_slope(const double* m, int K, int y, double* g) {
  double top = m[0];
  for (int c = 1; c < K; ++c) top = std::max(top, m[c]);
  double sum = 0.0;
  for (int c = 0; c < K; ++c) sum += g[c] = std::exp(m[c] - top);
  for (int c = 0; c < K; ++c) g[c] /= sum;
  g[y] -= 1.0;
}

Rounds make_rounds(const std::vector<PreparedTree>& trees, const std::vector<int>& tree_round) {
  const int T = static_cast<int>(trees.size());
  if (!tree_round.empty() && static_cast<int>(tree_round.size()) != T) {
    mivra::fail("The model needs one boosting round per tree.");
  }
  Rounds r;
  for (int t = 0; t < T; ++t) {
    const int round = tree_round.empty() ? t : tree_round[t];
    const int last = t == 0 ? -1 : (tree_round.empty() ? t - 1 : tree_round[t - 1]);
    if (round != last && round != last + 1) {
      mivra::fail("Tree %d: the boosting rounds must count up from 0 in steps of 1 (round %d after %d).", t + 1,
                  round, last);
    }
    if (round != last) r.first.push_back(t);
  }
  r.first.push_back(T);
  r.position.resize(static_cast<std::size_t>(T));
  for (int k = 0; k < r.count(); ++k) {
    std::vector<int> players;
    for (int t = r.first[k]; t < r.first[k + 1]; ++t) {
      players.insert(players.end(), trees[t].features.begin(), trees[t].features.end());
    }
    std::sort(players.begin(), players.end());
    players.erase(std::unique(players.begin(), players.end()), players.end());
    for (int t = r.first[k]; t < r.first[k + 1]; ++t) {
      for (const int f : trees[t].features) {
        r.position[t].push_back(static_cast<int>(std::lower_bound(players.begin(), players.end(), f) - players.begin()));
      }
    }
    r.players.push_back(std::move(players));
  }
  return r;
}

namespace {

void row_left(const RoundTree& rt, int lane, std::vector<unsigned char>& left) {
  const PreparedTree& tree = *rt.tree;
  left.resize(static_cast<std::size_t>(tree.size));
  for (int u = 0; u < tree.size; ++u) left[u] = (rt.goes_left[u] >> lane) & 1U;
}

}  // namespace

void add_round_exact(const RoundTree* trees, int n_trees, const std::vector<int>& players,
                     const std::vector<int>* position, int K, int y, const double* m, int lane, double* phi,
                     std::int64_t stride, double* moved, MultinomialScratch& s, double* interactions, int P) {
  const int R = static_cast<int>(players.size());
  const std::size_t size = std::size_t(1) << R;
  s.margins.resize(size * K);
  for (std::size_t S = 0; S < size; ++S) std::copy(m, m + K, s.margins.data() + S * K);
  s.local.resize(size);
  std::vector<std::size_t>& bit_of = s.bits;
  bit_of.resize(static_cast<std::size_t>(std::max(R, 1)));
  for (int i = 0; i < n_trees; ++i) {
    const RoundTree& rt = trees[i];
    const PreparedTree& tree = *rt.tree;
    const int F = static_cast<int>(tree.features.size());
    const std::size_t tsize = std::size_t(1) << F;
    s.tables.resize(tsize * subtree_tables(tree));
    row_left(rt, lane, s.left);
    double* u = s.tables.data();
    subtree_values(tree, s.left.data(), 0, u, u + tsize, tsize);
    // The tree's local subset of each of the round's subsets.
    std::fill(bit_of.begin(), bit_of.end(), 0);
    for (int k = 0; k < F; ++k) bit_of[position[i][k]] = std::size_t(1) << k;
    s.local[0] = 0;
    for (std::size_t S = 1; S < size; ++S) s.local[S] = s.local[S & (S - 1)] | bit_of[__builtin_ctzll(S)];
    const double e = tree.expectation, scale = rt.scale;
    double* out = s.margins.data() + rt.output;
    for (std::size_t S = 0; S < size; ++S) out[S * K] += scale * (u[s.local[S]] - e);
    moved[rt.output] += scale * (u[tsize - 1] - e);
  }
  if (R == 0) return;
  s.loss.resize(size);
  for (std::size_t S = 0; S < size; ++S) s.loss[S] = multinomial_loss(s.margins.data() + S * K, K, y);
  shapley_weights(R, s.weights);
  add_shapley_values(s.loss.data(), R, s.weights,
                     [&](int j) -> double& { return phi[static_cast<std::int64_t>(players[j]) * stride]; });
  if (interactions) add_table_interactions(s.loss.data(), players.data(), R, P, interactions, s.interaction);
}

void sample_round(const RoundTree* trees, int n_trees, const std::vector<int>& players,
                  const std::vector<int>* position, int K, int y, const double* m, int lane, std::uint64_t key,
                  int pairs, double* phi, double* var, std::int64_t stride, double* moved, MultinomialScratch& s) {
  const int R = static_cast<int>(players.size());
  // d: the round's centred outputs; the tangent is taken at m + d / 2.
  s.m.assign(static_cast<std::size_t>(K), 0.0);
  for (int i = 0; i < n_trees; ++i) {
    const PreparedTree& tree = *trees[i].tree;
    s.m[trees[i].output] += trees[i].scale * (tree.value[lane_leaf(tree, trees[i].goes_left, lane)] - tree.expectation);
  }
  for (int c = 0; c < K; ++c) moved[c] += s.m[c];
  if (R == 0) return;
  s.g.resize(static_cast<std::size_t>(K));
  for (int c = 0; c < K; ++c) s.g[c] = m[c] + 0.5 * s.m[c];
  multinomial_slope(s.g.data(), K, y, s.g.data());
  // The tangent's shares, also kept per round player (s.control) for the
  // control allocation below.
  s.control.assign(static_cast<std::size_t>(R), 0.0);
  for (int i = 0; i < n_trees; ++i) {
    const RoundTree& rt = trees[i];
    const double slope = s.g[rt.output] * rt.scale;
    for (std::size_t k = 0; k < rt.tree->features.size(); ++k) {
      const double share = slope * rt.treeshap[k * rt.treeshap_stride];
      phi[static_cast<std::int64_t>(rt.tree->features[k]) * stride] += share;
      s.control[position[i][k]] += share;
    }
  }
  // The curvature of the loss along d at the reference: half the variance
  // of d under the reference probabilities (p = g + e_y), the scale of the
  // remainder, against the scale of the tangent's shares.
  double mean_d = 0.0, mean_d2 = 0.0, tangent = 0.0;
  for (int c = 0; c < K; ++c) {
    const double pc = s.g[c] + (c == y ? 1.0 : 0.0);
    mean_d += pc * s.m[c];
    mean_d2 += pc * s.m[c] * s.m[c];
  }
  for (int j = 0; j < R; ++j) tangent += std::fabs(s.control[j]);
  const double curvature = 0.5 * std::max(mean_d2 - mean_d * mean_d, 0.0);
  const double walk = tangent > 0.0 ? std::min(1.0, std::max(kMinRoundWalk, pairs * curvature / tangent)) : 1.0;
  // rest(M) = loss(y, m + M) - g . M for the centred K-vector M.
  std::vector<double>& here = s.margins;
  here.resize(2 * static_cast<std::size_t>(K));
  double* M = here.data();
  double* at = M + K;
  auto rest = [&]() {
    double dot = 0.0;
    for (int c = 0; c < K; ++c) {
      at[c] = m[c] + M[c];
      dot += s.g[c] * M[c];
    }
    return multinomial_loss(at, K, y) - dot;
  };
  for (int c = 0; c < K; ++c) M[c] = s.m[c];
  const double rest_total = rest();
  std::fill(M, M + K, 0.0);
  const double rest_empty = rest();
  // The control allocation a_j of the remainder's total, by the sizes of
  // the tangent's shares (equal parts where they are all 0), in s.control.
  const double total = rest_total - rest_empty;
  for (int j = 0; j < R; ++j) {
    s.control[j] = tangent > 0.0 ? total * std::fabs(s.control[j]) / tangent : total / R;
  }
  // The remainder is walked with probability `walk`, else each player gets
  // its control share: a_j + (I / walk) (estimate_j - a_j) is unbiased and
  // adds up to the remainder's total whether walked or not.
  const double u = static_cast<double>(sample_key(key, -1, -1) >> 11) * 0x1.0p-53;
  if (u >= walk) {
    for (int j = 0; j < R; ++j) phi[static_cast<std::int64_t>(players[j]) * stride] += s.control[j];
    return;
  }

  // Each tree's walk, its values and its local player at each of the round's.
  if (s.walks.size() < static_cast<std::size_t>(n_trees)) s.walks.resize(static_cast<std::size_t>(n_trees));
  s.value_at.assign(static_cast<std::size_t>(n_trees) + 1, 0);
  s.local.assign(static_cast<std::size_t>(n_trees) * R, ~std::size_t(0));
  for (int i = 0; i < n_trees; ++i) {
    const PreparedTree& tree = *trees[i].tree;
    const int F = static_cast<int>(tree.features.size());
    s.value_at[i + 1] = s.value_at[i] + F;
    for (int k = 0; k < F; ++k) s.local[static_cast<std::size_t>(i) * R + position[i][k]] = static_cast<std::size_t>(k);
    if (F > 0) prepare_row(tree, *trees[i].plan, trees[i].goes_left, lane, s.walks[i]);
  }
  s.values.resize(s.value_at[n_trees]);
  s.tree_order.resize(s.value_at[n_trees]);
  s.prev.resize(static_cast<std::size_t>(n_trees));
  s.order.resize(static_cast<std::size_t>(R));
  for (int h = 0; h < 2; ++h) s.half[h].resize(static_cast<std::size_t>(R));
  s.estimate.assign(static_cast<std::size_t>(R), 0.0);
  s.spread.assign(static_cast<std::size_t>(R), 0.0);
  std::uint64_t state = key;
  const double inv_pairs = 1.0 / pairs;
  for (int pair = 0; pair < pairs; ++pair) {
    random_permutation(state, R, s.order.data());
    // Each tree's players in the order of the round's permutation.
    for (int i = 0; i < n_trees; ++i) {
      int* o = s.tree_order.data() + s.value_at[i];
      for (int step = 0; step < R; ++step) {
        const std::size_t k = s.local[static_cast<std::size_t>(i) * R + s.order[step]];
        if (k != ~std::size_t(0)) *o++ = static_cast<int>(k);
      }
    }
    // The permutation, then its reverse.
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < n_trees; ++i) {
        const PreparedTree& tree = *trees[i].tree;
        s.prev[i] = trees[i].plan ? trees[i].plan->expectation[0] : tree.expectation;
        if (tree.features.empty()) continue;
        walk_permutation(tree, *trees[i].plan, trees[i].goes_left, s.tree_order.data() + s.value_at[i], h == 1, 0.0,
                         nullptr, s.walks[i], s.values.data() + s.value_at[i]);
      }
      std::fill(M, M + K, 0.0);
      double before = rest_empty;
      for (int step = 0; step < R; ++step) {
        const int j = s.order[h == 0 ? step : R - 1 - step];
        for (int i = 0; i < n_trees; ++i) {
          const std::size_t k = s.local[static_cast<std::size_t>(i) * R + j];
          if (k == ~std::size_t(0)) continue;
          const double v = s.values[s.value_at[i] + k];
          M[trees[i].output] += trees[i].scale * (v - s.prev[i]);
          s.prev[i] = v;
        }
        const double now = rest();
        s.half[h][j] = now - before;
        before = now;
      }
    }
    for (int j = 0; j < R; ++j) {
      const double a = s.half[0][j], b = s.half[1][j];
      s.estimate[j] += 0.5 * (a + b) * inv_pairs;
      s.spread[j] += 0.5 * (a * a + b * b) * inv_pairs * inv_pairs;
    }
  }
  // The estimate's variance, Var(estimate) / walk + (1 / walk - 1)
  // (E estimate - a)^2, bounded by the mean square of the halves for the
  // first term and the estimate's own distance for the second, over walk
  // (the chance that this row walks).
  const double inv_walk = 1.0 / walk;
  for (int j = 0; j < R; ++j) {
    const double a = s.control[j], off = s.estimate[j] - a;
    const std::int64_t where = static_cast<std::int64_t>(players[j]) * stride;
    phi[where] += a + off * inv_walk;
    if (var) var[where] += inv_walk * (s.spread[j] * inv_walk + (inv_walk - 1.0) * off * off);
  }
}

}  // namespace mivra_ensemble
