// Pairwise interaction shares: the Shapley interaction matrix of the very
// games whose Shapley values are the loss shares. For each tree's game of a
// row (and for the whole-model game) the matrix holds half the Shapley
// interaction index of two players off the diagonal and the player's main
// effect on it, so that its rows sum to the player's share
// (add_shapley_interactions() of shapley_sums.h); the rows' matrices are
// summed over the trees.
//
// The per-tree games are built from the table of E[f_t | x_S] over every
// subset of the tree's own players (the subset kernel's, subset_plan.h;
// the log-loss games take theirs from subset_values.h): for the squared
// error v(S) = (rho_t - scale_t (E[f_t | x_S] - E f_t))^2 with rho_t the
// residual the tree meets under the rule over trees (TreeStep). Two players that never meet in a tree do not interact
// in its game.
//
// Trees over more than kMaxInteractionTreePlayers players (or whose tables
// cost more) take the programs instead (program.h): with h(S) the centred
// tree's game, v(S) = rho^2 - 2 rho w h(S) + w^2 h(S)^2, so the interaction
// index is -2 rho w I_jk(h) + w^2 I_jk(h^2) (a constant does not interact),
// the path program giving I_jk(h) and the pair program I_jk(h^2) as the
// integrals of the mixed second derivatives of their extensions (the
// program kernel's kWalkPairs). The main effects are then the shares
// themselves less the row's half interactions.
// Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/engine_block.h"
#include "ensemble/interaction_table.h"
#include "ensemble/kernels.h"
#include "ensemble/logit_game.h"

namespace mivra_ensemble {

// Most players of one tree whose interactions are computed from its table
// of 2^players subsets, per row (players^2 / 2 * 2^players work per row).
constexpr int kMaxInteractionTreePlayers = kMaxLogitTreePlayers;

// kLanes rows (the group at position start of the block, in the order
// `order` of the block's rows or their own when null) through one tree's
// squared-error game: each row's interaction matrix added to its P x P
// matrix in block.interactions. tree: the tree as prepared (its routing and
// expectation, for the residual each row meets); view: the subset-table
// plan of its centred tree (subset_plan.h), whose root table the subset
// kernel leaves at the start of its arena, row by row E[g_t | x_S] for
// every subset S of the tree's players. Reads the block's running residuals
// without moving them.
void interaction_group(const PreparedTree& tree, const SubsetView& view, std::int64_t arena, double scale,
                       const KernelSet& ks, const EngineOptions& options, const Input& in, Block& block,
                       std::int64_t start, const std::int64_t* order, int P, Scratch& s);

// The program route for the group's rows (row[0 .. valid), their outputs
// through the tree): phi and t2 are the Shapley values of h and h^2 the
// shares are made of (features x kLanes), ih and ih2 the interaction
// indices of h and h^2 (features x features x kLanes, entry (a, b) of a < b
// at (a F + b) kLanes). Adds each row's matrix to block.interactions, its
// rows summing to the row's shares (w^2 t2 - 2 rho w phi). Reads the
// residuals (residual: the block's running residuals of the tree's output)
// without moving them. diag: a worker's storage for the main effects.
void add_program_interactions(const PreparedTree& tree, double scale, const EngineOptions& options, Block& block,
                              const std::int64_t* row, int valid, const double* output, const double* phi,
                              const double* t2, const double* ih, const double* ih2, const double* residual,
                              std::vector<double>& diag);

}  // namespace mivra_ensemble
