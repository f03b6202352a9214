// Pairwise interaction shares: the Shapley interaction matrix of the very
// games whose Shapley values are the loss shares. For each tree's game of a
// row (and for the whole-model game) the matrix holds half the Shapley
// interaction index of two players off the diagonal and the player's main
// effect on it, so that its rows sum to the player's share
// (add_shapley_interactions() of shapley_sums.h); the rows' matrices are
// summed over the trees.
//
// The per-tree games are built from the table of E[f_t | x_S] over every
// subset of the tree's own players (subset_values.h), as the log-loss games
// are: for the squared error v(S) = (rho_t - scale_t (E[f_t | x_S] -
// E f_t))^2 with rho_t the residual the tree meets under the rule over
// trees (TreeStep). Two players that never meet in a tree do not interact
// in its game. Tables limit trees to kMaxInteractionTreePlayers players.
// Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/engine_block.h"
#include "ensemble/interaction_table.h"
#include "ensemble/logit_game.h"

namespace mivra_ensemble {

// Most players of one tree whose interactions are computed from its table
// of 2^players subsets, per row (players^2 / 2 * 2^players work per row).
constexpr int kMaxInteractionTreePlayers = kMaxLogitTreePlayers;

// kLanes rows (the group at position start of the block) through one tree's
// squared-error game: each row's interaction matrix added to its P x P
// matrix in block.interactions. tree: the tree as prepared (its routing
// and expectation for the residual each row meets); centred: the same tree
// less its expectation (centred_tree()), whose table the squares are formed
// from. Reads the block's running residuals without moving them.
void interaction_group(const PreparedTree& tree, const PreparedTree& centred, double scale,
                       const EngineOptions& options, const Input& in, Block& block, std::int64_t start, int P,
                       Scratch& s);

}  // namespace mivra_ensemble
