/*
 * Computes one row's Shapley values of a loss on the summed output of an ensemble, by an exact or
 * a sampled route. The exact route runs add_tree_to_game per tree, which sums coefficients in
 * GameScratch::game, then finish_game, which turns that table into losses in place, so the caller
 * must reset it before each row. The sampled route runs start_sampled_game,
 * add_tree_to_sampled_game per tree, then finish_sampled_game. Both apply the loss only after the
 * last tree, because it is not additive over trees.
 */
#include "ensemble/model_game.h"

#include <algorithm>

#include "ensemble/logit_game.h"
#include "ensemble/logit_sampled.h"
#include "ensemble/subset_values.h"
#include "ensemble/shapley_sums.h"

namespace mivra_ensemble {

// Builds each mask from the one without its lowest bit, which is smaller and so already filled.
// With features {2, 4, 7}, s = 5 takes out[4] = 128 and adds 1 << 2, giving 132.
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
      // Works in place because S ^ bit lacks the bit and so stays unchanged during this pass. For
      // one player with values 2 and 5 the table becomes 2 and 3, from which finish_game's sums
      // restore 2 and 5.
      if (S & bit) table[S] -= table[S ^ bit];
    }
  }
  // Subsets holding a player foreign to the tree have coefficient zero, so these 2^F additions
  // cover the tree's whole part of the game.
  for (std::size_t S = 0; S < size; ++S) s.game[embedding[S]] += scale * table[S];
}

namespace {

// The row's loss at model output g: squared error, or the log-loss of a
// logit model's margin.
double game_loss(bool logit, double y, double g) { return logit ? logit_loss(y, g) : (y - g) * (y - g); }

// Its derivative in g.
double game_slope(bool logit, double y, double g) { return logit ? logit_slope(y, g) : -2.0 * (y - g); }

}  // namespace

void finish_game(int players, double y, bool logit, double* prediction, double* phi, std::int64_t stride,
                 GameScratch& s, double* interactions) {
  const std::size_t size = std::size_t(1) << players;
  double* g = s.game.data();
  for (std::size_t bit = 1; bit < size; bit <<= 1) {  // zeta transform
    for (std::size_t S = 0; S < size; ++S) {
      if (S & bit) g[S] += g[S ^ bit];
    }
  }
  *prediction = g[size - 1];
  // Overwrites g, so the prediction must already have been read from the full set's entry.
  for (std::size_t S = 0; S < size; ++S) g[S] = game_loss(logit, y, g[S]);
  std::vector<double>& w = s.weights;
  // The weights depend only on the player count, so later rows of equal size reuse them.
  if (static_cast<int>(w.size()) != std::max(players, 1)) shapley_weights(players, w);
  add_shapley_values(g, players, w, [&](int j) -> double& { return phi[j * stride]; });
  if (interactions) add_table_interactions(g, nullptr, players, players, interactions, s.interaction);
}

void start_sampled_game(int players, int pairs, std::uint64_t key, GameSample& s) {
  s.orders.resize(static_cast<std::size_t>(pairs) * players);
  std::uint64_t state = key;
  // The state runs on from pair to pair, so key alone fixes all the row's permutations.
  for (int pair = 0; pair < pairs; ++pair) random_permutation(state, players, s.orders.data() + pair * players);
  s.change.assign(static_cast<std::size_t>(pairs) * 2 * players, 0.0);
  s.treeshap.assign(static_cast<std::size_t>(players), 0.0);
}

void add_tree_to_sampled_game(const PreparedTree& tree, const SamplePlan& plan, const std::vector<int>& local_of,
                              double scale, const unsigned* goes_left, const double* treeshap, int treeshap_stride,
                              GameSample& s) {
  const int F = plan.players;
  // A tree without players is constant: it adds no change, and its value belongs in the baseline.
  if (F == 0) return;
  const int players = static_cast<int>(local_of.size());
  const int pairs = static_cast<int>(s.orders.size()) / players;
  for (int k = 0; k < F; ++k) s.treeshap[tree.features[k]] += scale * treeshap[k * treeshap_stride];
  prepare_row(tree, plan, goes_left, 0, s.walk);
  s.local_order.resize(static_cast<std::size_t>(F));
  s.values.resize(static_cast<std::size_t>(F));
  for (int pair = 0; pair < pairs; ++pair) {
    // The tree's players in the order of the permutation.
    const int* order = s.orders.data() + pair * players;
    int at = 0;
    for (int j = 0; j < players; ++j) {
      if (local_of[order[j]] >= 0) s.local_order[at++] = local_of[order[j]];
    }
    for (int h = 0; h < 2; ++h) {
      walk_permutation(tree, plan, goes_left, s.local_order.data(), h == 1, 0.0, nullptr, s.walk, s.values.data());
      double* change = s.change.data() + (pair * 2 + h) * players;
      // Each value is the tree's output once player k has joined, so the differences telescope
      // from the expectation to the row's leaf. With expectation 1 and values 1.5 then 3, the
      // changes are 0.5 and 1.5.
      double before = plan.expectation[0];
      for (int step = 0; step < F; ++step) {
        // Must follow the direction given to walk_permutation, or the differences would pair the
        // wrong neighbours.
        const int k = s.local_order[h == 0 ? step : F - 1 - step];
        change[tree.features[k]] += scale * (s.values[k] - before);
        before = s.values[k];
      }
    }
  }
}

void finish_sampled_game(int players, double y, double baseline, double prediction, bool logit, double* phi,
                         double* var, std::int64_t stride, GameSample& s) {
  const int pairs = static_cast<int>(s.orders.size()) / players;
  const double inv_pairs = 1.0 / pairs;
  // For squared error with y = 3, baseline 1 and prediction 2, the slope at 1.5 is -3. The rest is
  // then 7 at both ends, so the tangent alone carries the total change 1 - 4 = -3.
  const double slope = game_slope(logit, y, 0.5 * (baseline + prediction));
  for (int k = 0; k < players; ++k) phi[k * stride] += slope * s.treeshap[k];
  auto rest = [&](double g) { return game_loss(logit, y, g) - slope * g; };
  s.values.resize(2 * static_cast<std::size_t>(players));
  for (int pair = 0; pair < pairs; ++pair) {
    const int* order = s.orders.data() + pair * players;
    for (int h = 0; h < 2; ++h) {
      const double* change = s.change.data() + (pair * 2 + h) * players;
      double* half = s.values.data() + h * players;
      double g = baseline;
      for (int step = 0; step < players; ++step) {
        const int k = order[h == 0 ? step : players - 1 - step];
        const double next = g + change[k];
        half[k] = rest(next) - rest(g);
        g = next;
      }
    }
    for (int k = 0; k < players; ++k) {
      const double a = s.values[k], b = s.values[players + k];
      phi[k * stride] += 0.5 * (a + b) * inv_pairs;
      // Only the rest adds variance, as the tangent part is exact. One pair with halves 0.2 and
      // -0.2 adds 0 to phi but 0.04 to var.
      var[k * stride] += 0.5 * (a * a + b * b) * inv_pairs * inv_pairs;
    }
  }
}

}  // namespace mivra_ensemble
