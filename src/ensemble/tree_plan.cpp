#include "ensemble/tree_plan.h"

#include <algorithm>
#include <utility>

#include "common/fail.h"

namespace mivra_ensemble {

namespace {

// Nanoseconds per node and grid point of a program, and per table entry of
// the subset plan, for eight rows in AVX-512 lanes, divided by eight.
constexpr double kProgramNs = 0.22;
constexpr double kSubsetNs = 0.3;
// Building a plan, per program node and per subset-table entry; one node
// of the tree visited by one permutation (scalar, one row).
constexpr double kBuildNodeNs = 700.0;
constexpr double kBuildEntryNs = 2.0;
constexpr double kSampleNodeNs = 15.0;


}  // namespace

double sampled_walk_cost(int nodes, int pairs) { return kSampleNodeNs * nodes * 2.0 * pairs; }

KernelChoice choose_kernel(const PreparedTree& tree, int t, const EngineOptions& options, std::int64_t rows) {
  KernelChoice choice;
  if (tree.size == 1) return choice;
  const double per_row = 1.0 / static_cast<double>(std::max<std::int64_t>(rows, 1));
  const std::int64_t path_bytes = program_bytes(tree.size, program_grid_points(tree, false));
  const double path_cost = kProgramNs * tree.size * program_grid_points(tree, false);
  if (!options.squared) {
    choice.kernel = TreeKernel::paths;
    choice.cost = path_cost;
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
    if (!subsets_fit) mivra::fail("Tree %d: the subset tables do not fit in the memory budget.", t);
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

std::int64_t stretch_nodes(const PreparedTree& tree, const EngineOptions& options) {
  const std::int64_t per_node = program_bytes(1, program_grid_points(tree, true));
  return std::max<std::int64_t>(256, options.memory_budget / 4 / per_node);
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
  if (kernel != TreeKernel::leaf && kernel != TreeKernel::subsets) {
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
  if (kernel == TreeKernel::subsets) {
    plan->subsets = make_subset_plan(tree);
    plan->subset_view = subset_view(plan->subsets);
  }
  return plan;
}

}  // namespace mivra_ensemble
