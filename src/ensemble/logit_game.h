// The log-loss game of one tree of a logit model, for one row.
//
// The model's margin is base_score + sum_t scale_t f_t(x) and its probability
// the logistic function of the margin. Tree t meets a margin m (for its
// centred tree f_t - E f_t at margin m', the engine passes m = m' - scale E f_t),
// and the row's log-loss with y in {0, 1},
//   loss(y, z) = log(1 + exp(z)) - y z,
// moves from loss(y, m + scale E f_t) to loss(y, m + scale f_t(x)). That
// change is split among the tree's players by the exact Shapley values of
//   u(S) = loss(y, m + scale E[f_t | x_S]),
// computed from the table of E[f_t | x_S] over all subsets of the tree's own
// players. Its cost is players * 2^players per row and tree, so trees are
// limited to kMaxLogitTreePlayers distinct players. Plain C++: no R headers.
#pragma once

#include <vector>

#include "ensemble/interaction_table.h"
#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

constexpr int kMaxLogitTreePlayers = 12;

// Log-loss of a 0/1 outcome y at margin z, without overflow for large |z|.
double logit_loss(double y, double z);

struct LogitScratch {
  std::vector<double> tables;  // the subset tables of the walk
  std::vector<double> weights; // Shapley weights by coalition size
  std::vector<unsigned char> left;
  InteractionWeights interaction;
};

// Adds tree's Shapley values of u to phi[tree.features[k] * stride] for the
// row whose decisions are left (1: the row goes left at split u), and returns
// the tree's output f(x) for the row (the table at all players known).
// interactions (or null): the row's P x P matrix, to which the game's
// interaction matrix (interaction_table.h) is added.
double add_logit_tree(const PreparedTree& tree, double scale, double y, double margin, const unsigned char* left,
                      double* phi, std::int64_t stride, LogitScratch& s, double* interactions = nullptr,
                      int P = 0);

}  // namespace mivra_ensemble
