// What the engine's drivers share while they work through the rows of a
// call block by block: the data as read in place, where the large results
// go, each worker's scratch, the running state of a block's rows, how a
// tree's centred game meets a row under each rule over trees, and the loop
// that spreads a block's groups of rows over the threads. Plain C++: no R
// headers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ensemble/aligned_buffer.h"
#include "ensemble/ensemble.h"
#include "ensemble/interaction_table.h"
#include "ensemble/kernels.h"
#include "ensemble/logit_game.h"
#include "ensemble/logit_sampled.h"
#include "ensemble/model_game.h"
#include "ensemble/multinomial_game.h"
#include "ensemble/sampled.h"
#include "ensemble/tree_prep.h"
#include "ensemble/worker_pool.h"

namespace mivra_ensemble {

struct Input {
  const double* x;
  std::int64_t n;
  const int* cols;
  SplitRule rule;
};

// Where the large results are written: the caller's storage or the result's
// own vectors (n x players column-major; n).
struct Outputs {
  double* shap = nullptr;
  double* row_loss = nullptr;
  double* prediction = nullptr;
  double* shap_interactions = nullptr;  // n x players x players
};

// A row's table of a tree's game for its interaction matrix.
struct InteractionScratch {
  std::vector<double> tables;
  std::vector<unsigned char> left;
  InteractionWeights weights;
};

// Per-worker storage, grown to the largest tree and reused.
struct Scratch {
  AlignedBuffer program, arena;
  std::vector<unsigned char> bytes;
  std::vector<unsigned> goes_left;
  std::vector<double> phi, t2, mc_var;
  SampleScratch sample;
  GameScratch game;
  LogitScratch logit;
  LogitSampleScratch logit_sample;
  SymmetricScratch symmetric;
  std::vector<unsigned> tree_masks;  // every tree's routing of a group, at mask_at
  std::vector<double> tree_phi;      // the sampled trees' TreeSHAP values of a group, at phi_at
  std::vector<std::size_t> mask_at, phi_at;
  std::vector<double> centred;       // a row's centred trees scale_t (f_t(x) - E f_t)
  GameSample game_sample;
  MultinomialScratch multinomial;
  std::vector<RoundTree> round_trees;  // a round's trees as a group meets them
  std::vector<double> moved;           // a row's move of the margins over a round
  // Sibling trees walked together (process_sibling_group()).
  std::vector<double> sibling_phi, sibling_t2, sibling_zero;
  // The sampled trees of a group (one, or siblings): their plans and midpoints.
  std::vector<const SamplePlan*> sample_plans;
  std::vector<double> sample_c;
  InteractionScratch interaction;
  // The interaction indices of a group (features x features x kLanes) of a
  // tree's centred game h and of its square, by the programs.
  std::vector<double> pair_h, pair_h2, pair_main;  // pair_main: the group's main effects
};

// Running state of the rows of one block.
struct Block {
  std::int64_t first = 0, rows = 0;
  std::vector<double> residual;  // y minus the prediction so far
  // Columns of loss and mc_var lie stride doubles apart: a little more than
  // rows, so that a row's entries of several players do not share their
  // addresses modulo 4 KiB (which stalls loads behind unrelated stores).
  std::int64_t stride = 0;
  std::vector<double> loss;      // rows x players, column-major
  std::vector<double> mc_var;    // rows x players, column-major, when trees are sampled
  // The shares of the sampled trees, rows x players, kept apart from those
  // of the exact trees (loss) until the block's end, where they are added:
  // a pilot keeps the exact part, and a second run that recomputes only the
  // sampled trees adds them to it in the same way.
  std::vector<double> sampled;
  // The bins of the block's rows for the per-leaf kernels (level_bins.h):
  // feature j's from bins[bin_col[j]], bin_col[j] -1 when not binned.
  std::vector<std::uint8_t> bins;
  std::vector<std::int64_t> bin_col;
  // options.interactions: each row's interaction matrix, summed over the
  // trees; row b's P x P column-major matrix starts at b * P * P.
  std::vector<double> interactions;
  int interaction_players = 0;  // P of those matrices
};

// The symmetric rule of the squared error (logit models have their own).
inline bool symmetric_rule(const EngineOptions& options) {
  return options.squared && !options.logit && options.tree_rule == TreeRule::symmetric;
}

// How a tree's centred game meets a row (ensemble.h). The block's running
// residual is y - (F(x) + E F) / 2 under the symmetric rule, y - E F less
// the centred trees so far under the sequential rule, and y - base score
// less the trees so far under replay. centred: the tree's output less its
// expectation, formed first so that a large level cancels exactly.
struct TreeStep {
  TreeRule rule;
  double scale, expectation;

  // The residual rho_t the tree's game meets.
  double meets(double residual, double output) const {
    switch (rule) {
      case TreeRule::symmetric:
        return residual + 0.5 * scale * (output - expectation);
      case TreeRule::replay:
        return residual - scale * expectation;
      case TreeRule::sequential:
      default:
        return residual;
    }
  }
  // What the running residual moves by once the tree is added.
  double moves(double output) const {
    switch (rule) {
      case TreeRule::symmetric:
        return 0.0;
      case TreeRule::replay:
        return scale * output;
      case TreeRule::sequential:
      default:
        return scale * (output - expectation);
    }
  }
};

// Runs job(g, part) for every group g, each part of the pool taking one
// contiguous run of groups: a row's arithmetic is the same whichever part
// runs it, so results do not depend on the thread count. Every part polls
// for an interrupt before each group, counting `steps` (about nanoseconds,
// see mivra::poll_interrupt) for a group's work.
void for_groups(WorkerPool& pool, std::int64_t groups, const std::function<void(std::int64_t, int)>& job,
                std::uint64_t steps = 1024);

// Steps of work (for mivra::poll_interrupt) of one row through one tree's
// game: its table over the subsets of the tree's players at every node, or
// the walks of `pairs` antithetic pairs of permutations when sampled.
inline std::uint64_t game_steps(const PreparedTree& tree, bool sampled, int pairs) {
  const std::uint64_t nodes = static_cast<std::uint64_t>(tree.size);
  if (sampled) return 2 * nodes * static_cast<std::uint64_t>(pairs);
  return nodes << std::min<std::size_t>(tree.features.size(), 40);
}

// Runs the program `view` (a tree's path or pair program) on the group whose
// routing is goes_left, into out.
// pairs: null, or features x features x kLanes for the interaction index of
// every pair (the kernel's kWalkPairs).
void run_program(const KernelSet& ks, const ProgramView& view, const unsigned* goes_left, Scratch& s, double* out,
                 double* pairs = nullptr);

}  // namespace mivra_ensemble
