#include "ensemble/tree_plan.h"

#include <algorithm>
#include <utility>

#include "common/fail.h"
#include "ensemble/logit_game.h"
#include "ensemble/multinomial_game.h"
#include "ensemble/subset_values.h"

namespace mivra_ensemble {

namespace {

// Nanoseconds per node and grid point of a program, for eight rows in
// AVX-512 lanes, divided by eight.
constexpr double kProgramNs = 0.22;
// TreeSHAP alone (no squares), per row: per node and grid point of the path
// program, per node, and per tree (reaching the tree's plan, adding the
// row's values into its output). Fitted to the CPU time of mivra_shap on one
// thread on xgboost (500 trees of depth 6), gbm (500 of depth 3) and ranger
// forests (depth 4, and default forests over 10 and 30 features); the
// program's figure alone read from a quarter to a half of that time.
constexpr double kPathOnlyNs = 0.25;
constexpr double kPathOnlyNodeNs = 0.5;
constexpr double kPathOnlyTreeRowNs = 15.0;
// Per row and table entry of the subset plan (subset_cost().work): the
// kernel builds only the entries some row of its pass reads, on deep
// forests about two fifths of them (measured with AVX2 on a thousand rows).
constexpr double kSubsetNs = 0.18;
// Building a plan, per program node and per eight bytes of the subset
// plan and its scratch; one node of the tree visited by one permutation
// (scalar, one row). The walk's figure is measured on default ranger trees
// over 20 and 50 features (about 3,400 nodes): 45 to 58 microseconds per
// antithetic pair, setting up the row included.
constexpr double kBuildNodeNs = 700.0;
constexpr double kBuildEntryNs = 1.0;
constexpr double kSampleNodeNs = 7.5;
// One log-loss evaluation (a logarithm and an exponential).
constexpr double kLossNs = 20.0;
// The per-leaf kernel: per level routed and per player added, for one row;
// per arithmetic step of building the leaf terms.
constexpr double kObliviousRowNs = 1.5;
constexpr double kObliviousStepNs = 1.0;
// Largest per-leaf plan built: about a tenth of a second.
constexpr double kMaxObliviousSteps = 1e8;

}  // namespace

double sampled_walk_cost(int nodes, int pairs) { return kSampleNodeNs * nodes * 2.0 * pairs; }

KernelChoice choose_round_kernel(const std::vector<PreparedTree>& trees, int first, int count, int players, int K,
                                 int r, const EngineOptions& options) {
  KernelChoice choice;
  if (players == 0) return choice;
  // Each tree's tables at every node, spread over the round's subsets (a
  // K-vector each), a loss at every subset, then the Shapley sums.
  const double subsets = players < 60 ? static_cast<double>(std::uint64_t(1) << players) : 1e18;
  double exact_cost = subsets * (players + 1 + kLossNs * K / 2.0);
  double sampled_cost = kLossNs * K / 2.0 * players * 2.0 * options.pairs;
  std::int64_t sampled_bytes = 0, exact_bytes = static_cast<std::int64_t>(std::min(subsets, 1e15) * 8.0 * (K + 2));
  for (int t = first; t < first + count; ++t) {
    const PreparedTree& tree = trees[t];
    const int F = static_cast<int>(tree.features.size());
    const double own = F < 60 ? static_cast<double>(std::uint64_t(1) << F) : 1e18;
    exact_cost += 0.5 * tree.size * own + subsets;
    sampled_cost += kProgramNs * tree.size * program_grid_points(tree, false) +
                    sampled_walk_cost(tree.size, options.pairs) + players * 2.0 * options.pairs;
    sampled_bytes += program_bytes(tree.size, program_grid_points(tree, false)) + std::int64_t(tree.size) * 24;
  }
  const bool sample = options.method == Method::sampled ||
                      (options.method == Method::automatic &&
                       (players > kMaxRoundPlayers || exact_cost > kSampledAdvantage * sampled_cost));
  if (!sample && players > kMaxRoundPlayers) {
    mivra::refuse_option("Boosting round %d splits on %d distinct features (or groups); the multinomial log-loss "
                         "shares of a softmax model are computed exactly for rounds over at most %d. Sample them "
                         "(method = \"sampled\" or \"auto\"), or group features to fewer players.",
                         r, players, kMaxRoundPlayers);
  }
  choice.kernel = sample ? TreeKernel::sampled : TreeKernel::subsets;
  choice.cost = sample ? sampled_cost : exact_cost;
  choice.bytes = sample ? sampled_bytes : exact_bytes;
  return choice;
}

namespace {

KernelChoice general_choice(const PreparedTree& tree, int t, const EngineOptions& options, std::int64_t rows) {
  KernelChoice choice;
  if (tree.size == 1) return choice;
  const double per_row = 1.0 / static_cast<double>(std::max<std::int64_t>(rows, 1));
  const std::int64_t path_bytes = program_bytes(tree.size, program_grid_points(tree, false));
  const double path_cost = kProgramNs * tree.size * program_grid_points(tree, false);
  if (!options.squared) {
    choice.kernel = TreeKernel::paths;
    choice.cost = kPathOnlyNs * tree.size * program_grid_points(tree, false) +
                  kPathOnlyNodeNs * tree.size + kPathOnlyTreeRowNs;
    choice.bytes = path_bytes;
    return choice;
  }
  const int pair_m = program_grid_points(tree, true);
  const std::int64_t pair_size = pair_program_size(tree);
  const std::int64_t pair_bytes = program_bytes(pair_size, pair_m) + path_bytes;
  const bool pairs_fit = pair_size <= 0x7fffffff && pair_bytes <= options.memory_budget;
  const double pair_cost = kProgramNs * static_cast<double>(pair_size) * pair_m + path_cost +
                           kBuildNodeNs * static_cast<double>(pair_size) * per_row;
  const SubsetCost subsets = subset_cost(tree);
  const bool subsets_fit = subsets.work >= 0 && subsets.bytes <= options.memory_budget;
  const double subset_cost_ns = kSubsetNs * static_cast<double>(subsets.work) +
                                kBuildEntryNs * static_cast<double>(subsets.bytes / 8) * per_row;

  const double sampled_cost = path_cost + sampled_walk_cost(tree.size, options.pairs);
  double exact_cost = pairs_fit || !subsets_fit ? pair_cost : subset_cost_ns;
  if (pairs_fit && subsets_fit) exact_cost = std::min(pair_cost, subset_cost_ns);
  if (!pairs_fit && !subsets_fit) exact_cost = 2.0 * pair_cost;
  if (options.method == Method::sampled ||
      (options.method == Method::automatic && options.kernel == Kernel::automatic &&
       exact_cost > kSampledAdvantage * sampled_cost)) {
    choice.kernel = TreeKernel::sampled;
    choice.cost = sampled_cost;
    choice.bytes = path_bytes + static_cast<std::int64_t>(tree.size) * 24;
    return choice;
  }

  bool use_pairs;
  if (options.kernel == Kernel::pairs) {
    use_pairs = true;
  } else if (options.kernel == Kernel::subsets) {
    if (!subsets_fit) mivra::refuse_option("Tree %d: the subset tables do not fit in the memory budget.", t);
    use_pairs = false;
  } else if (pairs_fit && subsets_fit) {
    use_pairs = pair_cost <= subset_cost_ns;
  } else {
    use_pairs = !subsets_fit;
  }
  if (use_pairs && !pairs_fit) {
    // Written again for every block of rows, in stretches that fit.
    choice.kernel = TreeKernel::streamed_pairs;
    choice.cost = 2.0 * pair_cost;
    choice.bytes = path_bytes;
    return choice;
  }
  choice.kernel = use_pairs ? TreeKernel::pairs : TreeKernel::subsets;
  choice.cost = use_pairs ? pair_cost : subset_cost_ns;
  choice.bytes = use_pairs ? pair_bytes : subsets.bytes;
  return choice;
}

}  // namespace

KernelChoice choose_kernel(const PreparedTree& tree, int t, const EngineOptions& options, std::int64_t rows) {
  if (tree.size == 1 || tree.levels.depth < 1 || options.kernel != Kernel::automatic ||
      options.method == Method::sampled) {
    return general_choice(tree, t, options, rows);
  }
  // Per row, routing the levels and adding a leaf's terms costs less than
  // any general kernel on the tree's 2^(D+1) - 1 nodes; only building the
  // plan can cost more. The choice does not depend on the number of rows, so
  // that row chunks of one call take the same kernels.
  const double steps = oblivious_plan_steps(tree);
  KernelChoice choice;
  choice.kernel = TreeKernel::oblivious;
  choice.bytes = oblivious_plan_bytes(tree);
  if (choice.bytes > options.memory_budget || steps > kMaxObliviousSteps) return general_choice(tree, t, options, rows);
  const double per_row = 1.0 / static_cast<double>(std::max<std::int64_t>(rows, 1));
  const double adds = static_cast<double>(tree.features.size()) * (options.squared ? 2.0 : 1.0);
  choice.cost = kObliviousRowNs * (tree.levels.depth + adds) + kObliviousStepNs * steps * per_row;
  return choice;
}

KernelChoice choose_logit_kernel(const PreparedTree& tree, int t, const EngineOptions& options) {
  KernelChoice choice;
  const int F = static_cast<int>(tree.features.size());
  if (F == 0) return choice;
  // The subset tables at every node, the loss at every subset, then the
  // Shapley sums over them.
  const double subsets = F < 60 ? static_cast<double>(std::uint64_t(1) << F) : 1e18;
  const double exact_cost = (0.5 * tree.size + F + 1 + kLossNs) * subsets;
  // TreeSHAP by the path program, and per permutation a walk of the tree and
  // a loss at every step.
  const double sampled_cost = kProgramNs * tree.size * program_grid_points(tree, false) +
                              sampled_walk_cost(tree.size, options.pairs) + kLossNs * F * 2.0 * options.pairs;
  const bool sample = options.method == Method::sampled ||
                      (options.method == Method::automatic &&
                       (F > kMaxLogitTreePlayers || exact_cost > kSampledAdvantage * sampled_cost));
  if (!sample && F > kMaxLogitTreePlayers) {
    mivra::refuse_option("Tree %d splits on %d distinct features (or groups); the log-loss shares of a logit "
                         "model are computed exactly for trees over at most %d. Sample them (method = "
                         "\"sampled\" or \"auto\"), or group features to fewer players.",
                         t, F, kMaxLogitTreePlayers);
  }
  choice.kernel = sample ? TreeKernel::sampled : TreeKernel::subsets;
  choice.cost = sample ? sampled_cost : exact_cost;
  choice.bytes = sample ? program_bytes(tree.size, program_grid_points(tree, false)) + std::int64_t(tree.size) * 24
                        : static_cast<std::int64_t>(subsets * 8.0 * subtree_tables(tree));
  return choice;
}

KernelChoice choose_interaction_programs(const PreparedTree& tree, int t, const EngineOptions& options,
                                         std::int64_t rows) {
  EngineOptions pairs = options;
  pairs.kernel = Kernel::pairs;
  pairs.method = Method::exact;
  KernelChoice choice = general_choice(tree, t, pairs, rows);
  // Every node closes once per feature on its path above it: about the
  // tree's depth of them per node of the pair program (twice the depth of
  // a path). The factor 2 is read from xgboost trees of depth 6 over 20
  // features, alone and in 10 groups of two (AVX-512, one thread).
  const double per_node = 2.0 * kProgramNs * program_grid_points(tree, true) * (1.0 + tree.depth);
  choice.cost += per_node * static_cast<double>(pair_program_size(tree)) *
                 (choice.kernel == TreeKernel::streamed_pairs ? 2.0 : 1.0);
  return choice;
}

std::int64_t stretch_nodes(const PreparedTree& tree, const EngineOptions& options) {
  const std::int64_t per_node = program_bytes(1, program_grid_points(tree, true));
  return std::max<std::int64_t>(256, options.memory_budget / 4 / per_node);
}

const char* kernel_name(int k) {
  static const char* const names[kTreeKernels] = {"leaf",           "pairs",   "subsets",  "paths",
                                                  "streamed pairs", "sampled", "symmetric"};
  return k >= 0 && k < kTreeKernels ? names[k] : "unknown";
}

ProgramView program_view(const Program& p) {
  return {p.size,          p.m,           p.features,        p.max_depth,    p.depth.data(),
          p.feature.data(), p.prev_depth.data(), p.bit.data(), p.is_leaf.data(), p.edge.data(),
          p.consts.data(),  p.grid_weights.data()};
}

std::unique_ptr<TreePlan> make_tree_plan(const PreparedTree& tree, TreeKernel kernel,
                                         std::unique_ptr<TreePlan> reuse) {
  auto plan = std::make_unique<TreePlan>();
  plan->kernel = kernel;
  if (kernel != TreeKernel::leaf && kernel != TreeKernel::subsets && kernel != TreeKernel::oblivious) {
    plan->path = make_path_program(tree, reuse ? std::move(reuse->path) : Program{});
    plan->path_view = program_view(plan->path);
  }
  if (kernel == TreeKernel::sampled) plan->sample = make_sample_plan(tree);
  if (kernel == TreeKernel::pairs) {
    plan->pair = make_pair_program(tree, reuse ? std::move(reuse->pair) : Program{});
    plan->pair_view = program_view(plan->pair);
  } else if (reuse) {
    plan->pair = std::move(reuse->pair);  // kept for a later tree's pair program
  }
  if (kernel == TreeKernel::oblivious) plan->oblivious = make_oblivious_plan(tree);
  if (kernel == TreeKernel::subsets) {
    plan->subsets = make_subset_plan(tree);
    plan->subset_view = subset_view(plan->subsets);
  }
  return plan;
}

}  // namespace mivra_ensemble
