// Per-row SHAP interaction values of one tree: for the path-dependent game
// v(S) = E[f | x_S] of the tree's own players, entry (j, k), j != k, is half
// the Shapley interaction index
//   I_jk = sum_{S without j, k} |S|! (F - 2 - |S|)! / (F - 1)! D_jk v(S),
// D_jk v(S) = v(S + j + k) - v(S + j) - v(S + k) + v(S), and entry (j, j)
// the main effect, the Shapley value of j less its half interactions, so
// that each row of the F x F block sums to the Shapley values (the
// convention of xgboost's pred_interactions). Only players that meet on
// some path of the tree interact.
//
// Two exact routes, chosen by their estimated cost:
// - tables: v over every subset of the tree's players (subtree_values())
//   and the interaction sums over them (add_shapley_interactions()), for
//   trees over few players (in practice slower than the paths: see the
//   costs in shap_interactions.cpp);
// - paths: v(S) = sum_l value_l prod_{f in D_l} (f in S ? o_f : z_f) over
//   the leaves l, D_l the players split on along l's path, z_f the product
//   of their branch probabilities there and o_f 1 when the row follows
//   every split on f there (else 0). The Shapley interaction index is the
//   integral over t in [0, 1] of the second mixed derivative of the
//   multilinear extension at (t, ..., t) (Grabisch), so a leaf adds
//   value_l (o_j - z_j)(o_k - z_k) int prod_{f in D_l, f != j, k} r_f(t) dt,
//   r_f(t) = (1 - t) z_f + t o_f, and its Shapley values value_l (o_j - z_j)
//   int prod_{f != j} r_f(t) dt: polynomials of degree below |D_l|, which
//   the Gauss-Legendre rule with ceil(|D_l| / 2) points integrates exactly.
//   A leaf costs O(|D_l|^2) per row, so wide and deep trees stay cheap.
// Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/aligned_buffer.h"
#include "ensemble/engine_block.h"
#include "ensemble/ensemble.h"
#include "ensemble/tree_plan.h"
#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

// Largest number of players of a tree taken by the table route.
constexpr int kMaxInteractionTablePlayers = 12;

// The row-independent plan of one tree's interactions.
struct InteractionPlan {
  bool table = false;  // the table route; else the path route
  int features = 0;    // the tree's own players
  // The pairs of local players (a < b) that meet on some path: slot s is
  // (slot_a[s], slot_b[s]); only these get off-diagonal entries.
  std::vector<int> slot_a, slot_b;
  // Tables: the centred tree and the Shapley and interaction weights over
  // its players.
  PreparedTree centred;
  std::vector<double> weights, pair_weights;
  // Paths: the grid (points t, complements 1 - t, weights, and the
  // log-derivative -1 / (1 - t) of a factor whose row left the path).
  int m = 0;
  std::vector<double> points, complements, grid_weights, left_slope;
  // Per leaf: its value and its entries, one per player split on along its
  // path, [leaf_begin[l], leaf_begin[l + 1]).
  std::vector<double> leaf_value;
  std::vector<int> leaf_begin;
  // Per entry: the local player, z (the product of the branch
  // probabilities of its splits on the path), and per grid point the
  // log-derivative of the factor with o = 1, (1 - z) / ((1 - t) z + t), less
  // left_slope (entries x m).
  std::vector<int> player;
  std::vector<double> z, follow_slope;
  // The splits of each entry, [cond_begin[e], cond_begin[e + 1]): 2 u when
  // the path goes left at node u, 2 u + 1 when it goes right.
  std::vector<int> cond_begin, cond;
  // Per leaf, the slots of its entry pairs (i < j, i major), from pair_begin[l].
  std::vector<int> pair_begin, pair_slot;
  int max_entries = 0;  // the most entries of a leaf
};

// The route and estimated nanoseconds per row of one tree's interactions
// (TreeKernel::subsets for the tables, TreeKernel::paths for the paths,
// TreeKernel::leaf for a tree without splits). kernel: Kernel::subsets
// forces the tables (refused over kMaxInteractionTablePlayers players),
// Kernel::pairs the paths.
KernelChoice choose_interaction_kernel(const PreparedTree& tree, int t, Kernel kernel);

// The plan of the route chosen; tree: the centred tree.
InteractionPlan make_interaction_plan(const PreparedTree& tree, TreeKernel kernel);

// A worker's storage for the groups of rows, grown to the largest tree.
struct ShapInteractionScratch {
  std::vector<unsigned> goes_left;
  std::vector<unsigned char> left;
  AlignedBuffer phi, pairs, kernel;  // features x kLanes, slots x kLanes, the path kernel's scratch
  std::vector<double> diag;          // features x kLanes
  std::vector<double> table, matrix; // the table route's
};

// The kLanes rows of the group at position start of the block through one
// tree (the path route by the kernel of ks): adds scale times its interaction values to out.shap_interactions
// (n x players x players, column-major), its TreeSHAP values to out.shap and
// its outputs to out.prediction.
void shap_interaction_group(const PreparedTree& tree, const InteractionPlan& plan, double scale, const KernelSet& ks,
                       const Input& in, const Block& block, std::int64_t start, int players, const Outputs& out,
                       ShapInteractionScratch& s);

}  // namespace mivra_ensemble
