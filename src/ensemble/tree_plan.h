// The kernel chosen for one tree and its row-independent plan.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ensemble/ensemble.h"
#include "ensemble/kernels.h"
#include "ensemble/program.h"
#include "ensemble/sampled.h"
#include "ensemble/subset_plan.h"
#include "ensemble/oblivious_plan.h"
#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

// streamed_pairs: the pair program does not fit in memory; it is written
// and run in stretches for every block of rows. sampled: the path program
// and sampled squares. oblivious: the per-leaf terms of an oblivious tree.
enum class TreeKernel { leaf = 0, pairs = 1, subsets = 2, paths = 3, streamed_pairs = 4, sampled = 5, oblivious = 6 };
constexpr int kTreeKernels = 7;

// The name of kernel code k (0 .. kTreeKernels - 1) as the engine reports it
// to R: "leaf", "pairs", "subsets", "paths", "streamed pairs", "sampled",
// "symmetric".
const char* kernel_name(int k);

struct KernelChoice {
  TreeKernel kernel = TreeKernel::leaf;
  double cost = 0.0;        // estimated nanoseconds per row
  std::int64_t bytes = 0;   // plan memory
};

// Picks the cheaper of the pair program and the subset tables within the
// memory budget (or the one options.kernel forces); only the path program
// when the squares are not needed. When neither fits, the pair program is
// streamed. The cost of an exact kernel counts building its plan, spread
// over `rows`, those of the whole run (EngineOptions::total_rows). Sampling is chosen when options.method asks for it, or
// (automatic) when the exact kernel would cost more than kSampledAdvantage
// times as much. A oblivious tree takes the per-leaf kernel whenever its
// plan is not too large to build or keep, unless options.kernel or method =
// sampled asks otherwise.
KernelChoice choose_kernel(const PreparedTree& tree, int t, const EngineOptions& options, std::int64_t rows);

constexpr double kSampledAdvantage = 4.0;

// The pair program (TreeKernel::pairs, or streamed_pairs when it does not
// fit the memory budget) of a tree whose interaction shares are summed by
// the programs (interaction_games.h), its cost counting those sums.
KernelChoice choose_interaction_programs(const PreparedTree& tree, int t, const EngineOptions& options,
                                         std::int64_t rows);

// The log-loss game of one tree of a logit model: exact subset tables
// (TreeKernel::subsets), or sampled (TreeKernel::sampled) when
// options.method asks for it, or (automatic) beyond kMaxLogitTreePlayers
// players or when the tables would cost more than kSampledAdvantage times
// as much. Exact tables beyond kMaxLogitTreePlayers are refused.
KernelChoice choose_logit_kernel(const PreparedTree& tree, int t, const EngineOptions& options);

// The multinomial log-loss game of one boosting round of a softmax model
// (multinomial_game.h), over trees first .. first + count - 1 and `players`
// players: exact tables (TreeKernel::subsets) or sampled (TreeKernel::sampled)
// under the same rule as choose_logit_kernel(), with kMaxRoundPlayers in
// place of kMaxLogitTreePlayers; r is the round's 1-based number in messages.
KernelChoice choose_round_kernel(const std::vector<PreparedTree>& trees, int first, int count, int players, int K,
                                 int r, const EngineOptions& options);

// Estimated nanoseconds per row of the sampled walks of a tree of `nodes`
// nodes: two walks per antithetic pair, each about every node once.
double sampled_walk_cost(int nodes, int pairs);

// Nodes per stretch of a streamed pair program.
std::int64_t stretch_nodes(const PreparedTree& tree, const EngineOptions& options);

struct TreePlan {
  TreeKernel kernel = TreeKernel::leaf;
  // The interaction shares by the programs (interaction_games.h): the pair
  // kernels (pairs, streamed pairs) also sum the interaction indices.
  bool interactions = false;
  Program path, pair;
  SubsetPlan subsets;
  SamplePlan sample;
  ObliviousPlan oblivious;
  ProgramView path_view{}, pair_view{};
  SubsetView subset_view{};
};

// `reuse`: a plan no longer needed, whose program storage the new plan takes
// over, so that trees planned one after another allocate once.
std::unique_ptr<TreePlan> make_tree_plan(const PreparedTree& tree, TreeKernel kernel,
                                         std::unique_ptr<TreePlan> reuse = nullptr);

ProgramView program_view(const Program& p);

}  // namespace mivra_ensemble
