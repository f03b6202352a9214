// The multinomial log-loss game of one boosting round of a softmax model,
// for one row.
//
// The model has K outputs (margins); tree t adds scale_t f_t(x) to output
// class(t), and the probabilities are the softmax of the margins. A row's
// loss with class y in 0..K-1 is
//   loss(y, m) = log sum_c exp(m_c) - m_y.
// The trees fitted together in one boosting round are one step: the margins
// start at the model's expectation E F (per output: its base score and each
// of its trees' expectations), and round r, meeting margins m, has the game
// over the round's players (the union of its trees' players)
//   u(S) = loss(y, m + sum_{t in r} scale_t (E[f_t | x_S] - E f_t) e_class(t)),
// after which m moves by the round's centred outputs. The round's share of
// player j is its Shapley value of u; over the rounds they add up to
// loss(y, F(x)) - loss(y, E F). u is a sum over the round's trees inside
// the loss, so the shares do not depend on how the round's trees are listed.
//
// Exact: E[f_t | x_S] from each tree's table over its own players
// (subset_values.h), spread over the round's subsets, a K-vector per subset,
// then the Shapley values of the losses (shapley_sums.h). Its cost is about
// (trees + K) 2^players per row, so rounds are limited to
// kMaxRoundPlayers players.
//
// Sampled: the loss is split about the reference margin m + d / 2, d the
// round's centred outputs, into its tangent and the rest; the tangent's
// Shapley values are sum_t g_class(t) scale_t phi_t (g the gradient
// softmax - e_y at the reference, phi_t tree t's TreeSHAP values), exact;
// the rest is sampled by antithetic pairs of permutations of the round's
// players, each permutation walking every tree of the round along the
// players it has (sampled.h). Every permutation adds up to the row's exact
// total. Where the loss is nearly linear over the round (boosting's small
// steps), the remainder is small against the tangent's shares, and walking
// it for every row costs far more than its error is worth: a row walks it
// with probability w = pairs * curvature / tangent (the curvature half the
// variance of d under the reference probabilities, the tangent the sum of
// the tangent's absolute shares; w clamped to [kMinRoundWalk, 1]), keyed by
// the row and the round, and player j gets a_j + (I / w) (estimate_j - a_j),
// I = 1 when walked, a_j the remainder's exact total split by the sizes of
// the tangent's shares. That is unbiased, and adds up to the remainder's
// total either way. Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/interaction_table.h"
#include "ensemble/sampled.h"
#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

constexpr int kMaxRoundPlayers = 12;

// Sampled rounds walk a row's remainder with probability pairs * curvature /
// tangent (at least kMinRoundWalk, at most 1), see sample_round().
constexpr double kMinRoundWalk = 1.0 / 16;

// loss(y, m) over K margins, by log-sum-exp about the largest margin.
double multinomial_loss(const double* m, int K, int y);

// g = softmax(m) - e_y, the gradient of the loss at m.
void multinomial_slope(const double* m, int K, int y, double* g);

// The rounds of a model: round r is trees first[r] .. first[r + 1] - 1.
// players[r]: the union of its trees' players, increasing; position[t][k]:
// the place of tree t's local player k among its round's players.
struct Rounds {
  std::vector<int> first;
  std::vector<std::vector<int>> players;
  std::vector<std::vector<int>> position;
  int count() const { return static_cast<int>(first.size()) - 1; }
};

// tree_round: the round of each tree, non-decreasing from 0 without gaps
// (empty: every tree a round of its own). Fails naming the problem.
Rounds make_rounds(const std::vector<PreparedTree>& trees, const std::vector<int>& tree_round);

// One tree of a round as a row meets it: its routing of the row's group
// (bit `lane` of goes_left[u] set when the row goes left at split u) and,
// for sampled rounds, its walk and the row's TreeSHAP values of the tree,
// treeshap[k * treeshap_stride] for local player k.
struct RoundTree {
  const PreparedTree* tree = nullptr;
  double scale = 1.0;
  int output = 0;
  const unsigned* goes_left = nullptr;
  const SamplePlan* plan = nullptr;
  const double* treeshap = nullptr;
  int treeshap_stride = 1;
};

struct MultinomialScratch {
  std::vector<unsigned char> left;
  std::vector<double> tables, margins, loss, weights, g, m, values, half[2], prev, control, estimate, spread;
  std::vector<std::size_t> local, value_at, bits;
  std::vector<int> order, tree_order;
  std::vector<SampleScratch> walks;
  InteractionWeights interaction;
};

// Adds the round's Shapley values of u to phi[players[j] * stride] for the
// row in lane `lane` with class y, meeting margins m (K entries), and adds
// the round's centred outputs to moved (K entries). interactions (not null):
// adds the Shapley interaction matrix of u, from the same table, to this
// P x P column-major matrix (interaction_table.h).
void add_round_exact(const RoundTree* trees, int n_trees, const std::vector<int>& players,
                     const std::vector<int>* position, int K, int y, const double* m, int lane, double* phi,
                     std::int64_t stride, double* moved, MultinomialScratch& s, double* interactions = nullptr,
                     int P = 0);

// As add_round_exact(), the Shapley values estimated from the tangent and,
// for a row that walks the remainder (see above; the draw keyed by `key`),
// `pairs` antithetic pairs of permutations keyed by `key`; var (not null):
// adds an upper bound of each estimate's variance: the mean square of the
// pairs' halves over the number of pairs (as for the binary log-loss) and
// the walk's own chance, both over the probability of walking.
void sample_round(const RoundTree* trees, int n_trees, const std::vector<int>& players,
                  const std::vector<int>* position, int K, int y, const double* m, int lane, std::uint64_t key,
                  int pairs, double* phi, double* var, std::int64_t stride, double* moved, MultinomialScratch& s);

}  // namespace mivra_ensemble
