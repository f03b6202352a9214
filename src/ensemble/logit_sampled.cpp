/*
 * Estimates a row's log-loss shares from random orders and their reverses, at two scales.
 * sample_logit_tree orders the players inside one tree and samples only what a tangent line leaves
 * over, while symmetric_logit_row orders whole trees and asks a TreeGames object for each tree's
 * split at the margin reached so far. Both add into the caller's phi and var, so several trees or
 * calls can accumulate there.
 */
#include "ensemble/logit_sampled.h"

#include <algorithm>
#include <cmath>

#include "ensemble/logit_game.h"

namespace mivra_ensemble {

double logit_slope(double y, double z) {
  // The logistic function without overflow for large |z|.
  const double p = z >= 0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z));
  return p - y;
}

int lane_leaf(const PreparedTree& tree, const unsigned* goes_left, int lane) {
  // A negative left child marks a leaf; until then the lane's bit picks the child.
  int u = 0;
  while (tree.left[u] >= 0) u = (goes_left[u] >> lane) & 1U ? tree.left[u] : tree.right[u];
  return u;
}

void sample_logit_tree(const PreparedTree& tree, const SamplePlan& plan, const unsigned* goes_left, int lane,
                       double scale, double y, double margin, const double* treeshap, int treeshap_stride,
                       std::uint64_t key, int pairs, double* phi, double* var, std::int64_t stride,
                       LogitSampleScratch& s) {
  const int F = plan.players;
  if (F == 0) return;
  const double expectation = plan.expectation[0];
  const double c = 0.5 * (expectation + tree.value[lane_leaf(tree, goes_left, lane)]);
  // The midpoint makes the tangent carry most of the change. With y = 1, scale 1, margin 0,
  // expectation -1 and output 1, c is 0 and the slope -0.5: the tangent gives -1, the whole loss
  // change, and rest(1) equals rest(-1).
  const double slope = scale * logit_slope(y, margin + scale * c);
  for (int k = 0; k < F; ++k) {
    phi[static_cast<std::int64_t>(tree.features[k]) * stride] += slope * treeshap[k * treeshap_stride];
  }
  auto rest = [&](double v) { return logit_loss(y, margin + scale * v) - slope * v; };
  const double rest_empty = rest(expectation);

  prepare_row(tree, plan, goes_left, lane, s.walk);
  s.order.resize(static_cast<std::size_t>(F));
  s.values.resize(static_cast<std::size_t>(F));
  for (int h = 0; h < 2; ++h) s.half[h].resize(static_cast<std::size_t>(F));
  std::uint64_t state = key;
  const double inv_pairs = 1.0 / pairs;
  for (int pair = 0; pair < pairs; ++pair) {
    random_permutation(state, F, s.order.data());
    // The permutation, then its reverse.
    for (int h = 0; h < 2; ++h) {
      walk_permutation(tree, plan, goes_left, s.order.data(), h == 1, 0.0, nullptr, s.walk, s.values.data());
      double before = rest_empty;
      for (int step = 0; step < F; ++step) {
        // The reverse half reads the same order backwards, while s.values is indexed by player,
        // not by step.
        const int k = s.order[h == 0 ? step : F - 1 - step];
        const double now = rest(s.values[k]);
        s.half[h][k] = now - before;
        before = now;
      }
    }
    for (int k = 0; k < F; ++k) {
      const double a = s.half[0][k], b = s.half[1][k];
      const std::int64_t at = static_cast<std::int64_t>(tree.features[k]) * stride;
      phi[at] += 0.5 * (a + b) * inv_pairs;
      // One inv_pairs averages over the pairs and the other turns that into the variance of a
      // mean. The two halves share an order, so their squares are averaged without counting them
      // as independent draws. For one pair with a = 0.3 and b = -0.1, phi gains 0.1 and var 0.05.
      if (var) var[at] += 0.5 * (a * a + b * b) * inv_pairs * inv_pairs;
    }
  }
}

void symmetric_logit_row(int trees, int players, const double* centred, double expected_margin, std::uint64_t key,
                         int pairs, TreeGames& games, double* phi, double* var, std::int64_t stride,
                         SymmetricScratch& s) {
  const std::size_t P = static_cast<std::size_t>(players);
  double total = 0.0;
  for (int t = 0; t < trees; ++t) total += centred[t];
  // Draw 0 is the reference; the halves of pair q are draws 2q + 1, 2q + 2.
  s.control.assign(P, 0.0);
  // The reference only centres the variance below and is not added to phi. For centred values 0.4,
  // -0.2 and 0.6, the first tree is evaluated 0.2 above the expected margin, half the sum of the
  // other two.
  for (int t = 0; t < trees; ++t) games.add(t, expected_margin + 0.5 * (total - centred[t]), 0, s.control.data());
  s.order.resize(static_cast<std::size_t>(trees));
  std::uint64_t state = key;
  const double inv_pairs = 1.0 / pairs;
  for (int pair = 0; pair < pairs; ++pair) {
    random_permutation(state, trees, s.order.data());
    for (int h = 0; h < 2; ++h) {
      s.half[h].assign(P, 0.0);
      // Each half restarts here, and after its last tree m has moved by the full total, whatever
      // the order.
      double m = expected_margin;
      for (int step = 0; step < trees; ++step) {
        const int t = s.order[h == 0 ? step : trees - 1 - step];
        games.add(t, m, static_cast<std::uint64_t>(2 * pair + h + 1), s.half[h].data());
        m += centred[t];
      }
    }
    for (std::size_t j = 0; j < P; ++j) {
      const double a = s.half[0][j], b = s.half[1][j], c = s.control[j];
      phi[j * stride] += 0.5 * (a + b) * inv_pairs;
      // Unlike in sample_logit_tree, var is written unconditionally here and must not be null.
      var[j * stride] += 0.5 * ((a - c) * (a - c) + (b - c) * (b - c)) * inv_pairs * inv_pairs;
    }
  }
}

}  // namespace mivra_ensemble
