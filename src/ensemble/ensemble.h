// One call's worth of work on a whole ensemble of general binary trees.
//
// The model is F(x) = base_score + sum_t scale[t] * f_t(x), with expected
// output E F = base_score + sum_t scale[t] E f_t. Every tree t plays the game
// of its centred tree g_t = scale[t] (f_t - E f_t) on a residual rho_t of
// the row: the value of a set S of players is the row's squared error
// (rho_t - scale[t] (E[f_t | x_S] - E f_t))^2, and feature j's share is
//   scale^2 T2_j - 2 * scale * rho_t * phi_j,
// where phi_j is the path-dependent TreeSHAP value of f_t and T2_j the
// Shapley value of (E[f_t | x_S] - E f_t)^2. Summed over j this is the
// tree's change (rho_t - g_t)^2 - rho_t^2. The squared terms are formed from
// the centred leaves, so a large level in the leaves costs no digits.
//
// The rules over trees give rho_t (TreeRule):
// - sequential (boosting): the centred trees are replayed in order from the
//   model's expectation, rho_t = y - E F - sum_{s<t} g_s(x). The rows'
//   shares add up to (y - F(x))^2 - (y - E F)^2, and they do not change when
//   a constant moves between the base score and the leaves of any tree, or
//   between trees.
// - symmetric (averaging ensembles): each tree gets the Shapley value over
//   trees of the game v(T) = (y - E F - sum_{s in T} g_s)^2, which is
//   rho_t = y - E F - (G - g_t) / 2 with G = F(x) - E F. It does not depend
//   on the order of the trees either.
// - replay: the trees as they are, in order from the base score, tree t's
//   own game on r_t = y - base_score - sum_{s<t} scale[s] f_s(x), so that
//   rho_t = r_t - scale[t] E f_t. Its shares move with the level of each
//   tree; it is kept as the per-tree reference routines compute it.
// Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace mivra_ensemble {

// How a row picks its branch at a threshold split; a missing value (NaN)
// follows default_left. Level-set splits (TreeNodes) read the value under the
// same rule: rounded to float first under the float rules.
enum class SplitRule {
  le,        // left when x <= threshold, in double
  float_le,  // left when float(x) <= float(threshold)
  float_lt,  // left when float(x) < float(threshold)
};

// One tree as parallel node arrays; node 0 is the root, children_left < 0
// marks a leaf. Nodes that cannot be reached from the root are ignored.
//
// A split node either compares the value with its threshold (SplitRule) or
// splits by a set of categories: a category is a whole number c >= 0, and the
// row goes left when its value is a category of the node's set, right for
// every other value (other whole numbers, fractions are cut to the whole
// number below them, negative numbers), and by default_left when missing.
// Node v's set is the words category_bits[category_offset[v] ..
// category_offset[v + 1]): category c is bit c % 32 of word c / 32, so codes
// past the last word are outside the set. A node with no words splits at its
// threshold. category_offset is empty (no sets) or has one entry per node
// plus one, starting at 0, never decreasing, ending at category_bits.size().
struct TreeNodes {
  std::vector<int> children_left, children_right, feature;
  std::vector<double> threshold, value, cover;
  std::vector<unsigned char> default_left;
  std::vector<std::int64_t> category_offset;
  std::vector<std::uint32_t> category_bits;
  // Depth of an oblivious tree (every node of a level shares one split, as
  // in CatBoost; the "symmetric" trees of the R side) in heap layout
  // (oblivious_levels.h), or -1 for a general tree. The nodes above describe
  // it in full either way; the kind lets the engine use the per-leaf kernel
  // where every level shares a split. "Symmetric" in the engine names only
  // the rule over trees (TreeRule::symmetric).
  int oblivious_depth = -1;
};

struct Ensemble {
  std::vector<TreeNodes> trees;
  std::vector<double> scale;  // one per tree
  double base_score = 0.0;
  SplitRule rule = SplitRule::le;
  int n_features = 0;
  // The players of the Shapley game: feature j belongs to player[j], one of
  // 0..n_players-1. Empty: every feature is a player of its own. A group of
  // features acts as one feature that a path may split on repeatedly.
  std::vector<int> player;
  int n_players = 0;
  // Symmetric models: per feature, 1 when its missing values are read as
  // +Inf (they go right but at an infinite border), else as -Inf. Empty: all
  // -Inf. The trees' default_left already says where they go; this lets the
  // per-leaf kernel bin the columns (level_bins.h) without a test for NaN.
  std::vector<unsigned char> nan_right;
  // Models with one output per class (n_classes >= 2 outputs): tree t adds to
  // output tree_class[t], in 0..n_classes-1. Empty: one output (n_classes 1).
  std::vector<int> tree_class;
  int n_classes = 1;
  // One base score per output when n_classes > 1 (base_score holds output 0's).
  std::vector<double> class_base;
  // Boosting rounds of a softmax booster: tree t belongs to round tree_round[t],
  // non-decreasing in t. Empty: every tree is a round of its own.
  std::vector<int> tree_round;
};

// Rows are summed in units of kSumRows consecutive rows (counted from the
// first row of the data): each unit's partial sum starts at zero and the
// totals add the partials in order. Runs over row ranges that start at a
// multiple of kSumRows therefore combine into exactly the same totals.
constexpr std::int64_t kSumRows = 1024;

enum class Kernel { automatic, pairs, subsets };
enum class TreeRule { sequential, symmetric, replay };
// exact: every tree's squares exactly; sampled: by antithetic permutations
// wherever the tree splits; automatic: sampled where exact would cost far more.
enum class Method { automatic, exact, sampled };
enum class Isa { automatic, generic, avx2, avx512 };

struct EngineOptions {
  bool squared = true;      // T2 and the loss shares (needs y)
  bool row_loss = false;    // keep the n x p per-row loss shares
  bool shap = false;        // keep the n x p TreeSHAP matrix
                            // (neither squared nor shap: predictions only)
  bool interactions = false;  // with shap: the n x P x P SHAP interaction values; with squared: the P x P interaction shares
  TreeRule tree_rule = TreeRule::sequential;  // the residual each tree meets
  Method method = Method::exact;
  int pairs = 1;                 // antithetic pairs per row and sampled tree
  std::uint64_t seed = 1;        // with the row and tree, keys the permutations
  std::int64_t first_row = 0;    // index of the data's first row in the whole run
  // Rows of the whole run (at least first_row + n), or -1 for this call's n:
  // the kernels are chosen for this count, since building a plan is paid
  // once per run, so that every chunk of rows of one run takes the same plans.
  std::int64_t total_rows = -1;
  bool dry_run = false;          // choose the kernels and estimate their cost only
  // A pilot of sampled trees keeps each row's shares from the trees it does
  // not sample (ResultStorage::exact_part), so that a second run with more
  // pairs recomputes only the sampled trees: given the pilot's exact part
  // (ResultStorage::exact_start), resample holds the pilot's kernel_of_tree;
  // the trees it computed exactly only move the residuals, each row starts
  // from their shares, and the others are chosen and computed as in a whole
  // run, which the result then equals. Per-tree games only (not the
  // whole-model game, nor the symmetric rule of a logit model, whose every
  // tree is sampled).
  bool keep_exact = false;
  std::vector<int> resample;
  // The whole-model game: the same players known in every tree (needs the
  // response; the rule over trees and the kernels play no part).
  bool model_game = false;
  // Logit models: the shares are of the log-loss of a 0/1 response: each
  // centred tree's Shapley values of its log-loss game (logit_game.h;
  // sampled as in logit_sampled.h by method) with the centred trees added in
  // order from the model's expected margin (replay: the trees as they are,
  // from the base score), or under the symmetric rule by sampled orders of
  // the trees; or the whole-model game of the log-loss.
  bool logit = false;
  // Softmax models (n_classes outputs): the shares are of the multinomial
  // log-loss of class codes y in 0..n_classes-1, each boosting round's
  // trees one game (multinomial_game.h), the rounds in order from the
  // model's expected margins; exact or sampled by method, round by round.
  bool multinomial = false;
  int threads = 1;
  int block_rows = 4096;    // rows per block; results do not depend on it
  Kernel kernel = Kernel::automatic;
  Isa isa = Isa::automatic;
  std::int64_t memory_budget = std::int64_t(1) << 30;  // bytes for one tree's tables
};

// Per-player arrays have one entry per player (per feature without groups).
struct EngineResult {
  std::vector<double> loss_sum, loss_sumsq;  // per player, over rows
  std::vector<double> unit_sum, unit_sumsq;  // units x players, column-major
  // Sampled trees: estimated variance of each player's loss sum over the
  // permutations drawn, in total and per unit.
  std::vector<double> mc_var, unit_mc_var;
  // row_loss n x players; shap n x players x outputs (row fastest, then
  // player, then output); prediction n x outputs; all column-major, when
  // asked. Empty where ResultStorage gave the engine the caller's storage.
  // With several outputs (Ensemble::n_classes) each output's trees meet that
  // output's residual (y is then n x outputs) and the rows' loss shares are
  // summed over the outputs.
  // options.interactions with squared: the Shapley interaction matrix of
  // each row's game (half the interaction index off the diagonal, the main
  // effect on it; rows sum to the row's shares), summed over the trees, then
  // over rows (interaction_sum), and the squares of the rows' totals
  // (interaction_sumsq); P x P column-major. Per unit of kSumRows rows:
  // units x P x P column-major.
  std::vector<double> interaction_sum, interaction_sumsq;  // P x P column-major, over rows (rsqint)
  std::vector<double> unit_interaction_sum, unit_interaction_sumsq;  // units x P x P, for chunks (rsqint)
  std::vector<double> row_loss;
  std::vector<double> shap;
  std::vector<double> prediction;
  std::vector<double> shap_interactions;  // n x P x P column-major (n x P x P x K for K outputs)
  double baseline = 0.0;                     // base_score + sum_t scale_t E f_t (output 0's)
  std::vector<double> baselines;             // one per output
  std::vector<int> kernel_of_tree;           // 0 single leaf, 1 pairs, 2 subsets, 3 paths only,
                                             // 4 streamed pairs, 5 sampled
  std::vector<double> cost_of_tree;          // estimated nanoseconds per row
};

// x: n rows by x_cols columns, column-major, read in place; model feature j
// is read from column cols[j]. y: n x outputs, column-major; it may be null
// when options.squared is false.
// progress(done, total) is called on the calling thread between steps and
// may throw to stop the call; no other thread is running at that moment.
// Both count the cost model's estimated nanoseconds of work on one thread.
using Progress = std::function<void(std::int64_t, std::int64_t)>;

// Columns of the per-player results: the players when features are grouped,
// else the features.
int result_players(const Ensemble& model);

// Storage the caller owns for the large results, written in place of
// EngineResult's vectors so that they are allocated once, where they end up:
// row_loss n x players, shap n x players x outputs, prediction n x outputs,
// column-major. A null pointer
// (or a result not asked for): the engine allocates that result itself.
struct ResultStorage {
  double* shap = nullptr;
  double* row_loss = nullptr;
  double* prediction = nullptr;
  double* shap_interactions = nullptr;  // n x players x players, with options.interactions
  // keep_exact: called once, on the calling thread, where some tree is
  // sampled; returns n x players storage (column-major) for each row's
  // shares from the trees not sampled, or null to keep none.
  std::function<double*()> exact_part;
  // resample: the pilot's exact part, n x players column-major, read only.
  const double* exact_start = nullptr;
};

EngineResult run_ensemble(const Ensemble& model, const double* x, std::int64_t n, int x_cols,
                          const int* cols, const double* y, const EngineOptions& options,
                          const Progress& progress, const ResultStorage& storage = {});

}  // namespace mivra_ensemble
