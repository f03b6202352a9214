// The whole-model game of one row: the players (features or groups) known
// in S are known in every tree at once,
//   g(S) = base_score + sum_t scale_t E[f_t | x_S],   v(S) = (y - g(S))^2,
// (for a logit model, whose g is the margin, v(S) = loss(y, g(S)) with the
// log-loss of logit_game.h) and its exact Shapley values over at most
// kMaxGamePlayers players.
//
// g is built in the Moebius basis: each tree's table over the subsets of its
// own players is turned into its Moebius coefficients, which are placed at
// the same subsets of all the players and summed over the trees; one zeta
// transform then gives g(S) for every S. Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/interaction_table.h"
#include "ensemble/sampled.h"
#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

constexpr int kMaxGamePlayers = 20;
// Beyond this many players, method "auto" samples the whole-model game.
constexpr int kExactGamePlayers = 16;

// For every subset s of the tree's local players (bit k: tree.features[k]),
// the same subset as a set of all the players.
std::vector<std::uint32_t> game_embedding(const PreparedTree& tree);

struct GameScratch {
  std::vector<double> tables;  // two tables per depth for the walk
  std::vector<double> game;    // g, then v, over all 2^players subsets
  std::vector<double> weights; // Shapley weight by coalition size
  std::vector<unsigned char> left;
  InteractionWeights interaction;
};

// Adds scale * E[f | x_S] of one tree, for the row whose decisions are
// left[u] (1: the row goes left at split u), to the Moebius coefficients in
// s.game.
void add_tree_to_game(const PreparedTree& tree, const std::vector<std::uint32_t>& embedding, double scale,
                      const unsigned char* left, GameScratch& s);

// Sampled: antithetic pairs of permutations of all the players, each walked
// through every tree (restricted to the tree's own players) with the
// incremental walk of the sampler. As for the sampled trees, the loss is
// split about the midpoint c of g(empty) and g(all) into its tangent, whose
// Shapley values are the slope times the model's exact TreeSHAP values (the
// trees' values, weighted and summed), and the rest, whose increments along
// each permutation add up to the row's exact total.
struct GameSample {
  std::vector<int> orders;       // pairs x players
  std::vector<double> change;    // pairs x 2 x players: change of g when the player joins
  std::vector<int> local_order;
  std::vector<double> values;
  std::vector<double> treeshap;  // per player: the model's TreeSHAP value
  SampleScratch walk;
};

// Starts a row: draws `pairs` permutations of the players from `key`.
void start_sampled_game(int players, int pairs, std::uint64_t key, GameSample& s);

// Adds one tree (weight scale; bit 0 of goes_left[u] set when the row goes
// left at split u) to the row's changes of g, and its TreeSHAP values
// treeshap[k * treeshap_stride] to the model's. local_of[g]: the tree's
// local index of player g, or -1.
void add_tree_to_sampled_game(const PreparedTree& tree, const SamplePlan& plan, const std::vector<int>& local_of,
                              double scale, const unsigned* goes_left, const double* treeshap, int treeshap_stride,
                              GameSample& s);

// The row's estimated Shapley values of (y - g(S))^2 (logit: of the
// log-loss loss(y, g(S)) of logit_game.h, g the margin) from g(empty) =
// baseline, g(all) = prediction and the changes, added to phi[j * stride],
// and an upper bound of their variance added to var[j * stride], as for
// sampled squares.
void finish_sampled_game(int players, double y, double baseline, double prediction, bool logit, double* phi,
                         double* var, std::int64_t stride, GameSample& s);

// Turns the summed coefficients (plus base in s.game[0]) into g, writes the
// row's prediction g(all), and adds the Shapley values of (y - g(S))^2
// (logit: of loss(y, g(S))) to phi[j * stride]; interactions (or null): the
// row's players x players matrix, to which the game's interaction matrix
// (interaction_table.h) is added.
void finish_game(int players, double y, bool logit, double* prediction, double* phi, std::int64_t stride,
                 GameScratch& s, double* interactions = nullptr);

}  // namespace mivra_ensemble
