#include "ensemble/tree_games.h"

#include <algorithm>

#include "common/interrupt.h"
#include "ensemble/interaction_games.h"
#include "ensemble/row_routing.h"

namespace mivra_ensemble {

namespace {

// Adds one tree's terms for the group's rows (features x kLanes, lane-major)
// to the results and moves the residuals on by the tree's outputs for them.
// mc_var is null but for sampled trees, whose shares go to block.sampled.
// residual: the block's running residuals of the tree's output (by default
// block.residual).
void accumulate_group(const PreparedTree& tree, double scale, const EngineOptions& options, const Input& in,
                      Block& block, const std::int64_t* row, int valid, const double* output, const double* phi,
                      const double* t2, const double* mc_var, const Outputs& out, double* residual = nullptr) {
  if (!residual) residual = block.residual.data();
  const int F = static_cast<int>(tree.features.size());
  const int* features = tree.features.data();
  const std::int64_t n = in.n;
  const bool symmetric = symmetric_rule(options);
  if (options.shap) {
    for (int k = 0; k < F; ++k) {
      double* shap = out.shap + n * features[k];
      for (int l = 0; l < valid; ++l) shap[row[l]] += scale * phi[k * kLanes + l];
    }
  }
  if (options.squared) {
    // The residual each row's game meets (TreeStep); player by player, the
    // rows' shares then go to the rows' entries of the player's column.
    const TreeStep step{options.tree_rule, scale, tree.expectation};
    std::int64_t at[kLanes];  // the rows' positions in the block
    double r[kLanes];
    for (int l = 0; l < valid; ++l) {
      at[l] = row[l] - block.first;
      r[l] = step.meets(residual[at[l]], output[l]);
    }
    const double square = scale * scale, twice = 2.0 * scale;
    double* shares = mc_var ? block.sampled.data() : block.loss.data();
    for (int k = 0; k < F; ++k) {
      double* loss = shares + block.stride * features[k];
      for (int l = 0; l < valid; ++l) loss[at[l]] += square * t2[k * kLanes + l] - twice * r[l] * phi[k * kLanes + l];
      if (mc_var) {
        double* var = block.mc_var.data() + block.stride * features[k];
        for (int l = 0; l < valid; ++l) var[at[l]] += scale * scale * scale * scale * mc_var[k * kLanes + l];
      }
    }
  }
  if (symmetric) return;  // the predictions were made before the first tree
  const TreeStep step{options.tree_rule, scale, tree.expectation};
  for (int l = 0; l < valid; ++l) {
    out.prediction[row[l]] += scale * output[l];
    if (options.squared) residual[row[l] - block.first] -= step.moves(output[l]);
  }
}

// Adds one oblivious tree's terms for the group's rows to the results and
// moves the residuals on, as accumulate_group() does; leaf[l] is lane l's
// leaf. One pass over the lanes finds their leaves' rows of the plan's
// tables and residuals, then player by player the rows' shares go to
// consecutive entries of the player's column.
void accumulate_leaves(const PreparedTree& tree, const ObliviousPlan& plan, double scale,
                       const EngineOptions& options, const Input& in, Block& block, std::int64_t start,
                       const std::int64_t* row, int valid, const int* leaf, const Outputs& out) {
  const int F = plan.features;
  const int* features = tree.features.data();
  const bool symmetric = symmetric_rule(options);
  const double* phi[kLanes];  // lane l's TreeSHAP values, then its squared terms from phi[l] + F
  double twice_r[kLanes];  // twice the scale times the residual the row meets
  double* residual = block.residual.data() + start;
  const double twice = 2.0 * scale;
  const TreeStep step{options.tree_rule, scale, tree.expectation};
  for (int l = 0; l < valid; ++l) {
    phi[l] = plan.terms.data() + static_cast<std::int64_t>(2 * F) * leaf[l];
    const double output = tree.levels.leaf_value[leaf[l]];
    if (!options.squared) continue;
    twice_r[l] = twice * step.meets(residual[l], output);
    residual[l] -= step.moves(output);
  }
  if (!symmetric) {
    double* prediction = out.prediction + row[0];  // the group's rows are consecutive
    for (int l = 0; l < valid; ++l) prediction[l] += scale * tree.levels.leaf_value[leaf[l]];
  }
  for (int k = 0; k < F && options.shap; ++k) {
    double* shap = out.shap + in.n * features[k];
    for (int l = 0; l < valid; ++l) shap[row[l]] += scale * phi[l][k];
  }
  if (!options.squared) return;
  const double square = scale * scale;
  // Two players at a time, so that each lane's row and residual are read once for both.
  int k = 0;
  for (; k + 1 < F; k += 2) {
    double* loss = block.loss.data() + block.stride * features[k] + start;
    double* next = block.loss.data() + block.stride * features[k + 1] + start;
    for (int l = 0; l < valid; ++l) {
      const double* terms = phi[l];
      loss[l] += square * terms[F + k] - twice_r[l] * terms[k];
      next[l] += square * terms[F + k + 1] - twice_r[l] * terms[k + 1];
    }
  }
  if (k < F) {
    double* loss = block.loss.data() + block.stride * features[k] + start;
    for (int l = 0; l < valid; ++l) loss[l] += square * phi[l][F + k] - twice_r[l] * phi[l][k];
  }
}

// Sampled squares of the group's rows through m trees of one structure (one
// tree, or siblings walked together by the same permutations), tree i's
// TreeSHAP values in phi + cells * i: T2_k = Shapley_k[(v - c)^2] + 2 c phi_k
// into t2 + cells * i, with c the midpoint of the centred tree's expectation
// (0) and its output; s.mc_var gets the variance bound of the trees' sum.
void sample_group(const PreparedTree* const* trees, const TreePlan* const* plans, int m,
                  const EngineOptions& options, const std::int64_t* row, int valid, const double* phi, double* t2,
                  Scratch& s) {
  const PreparedTree& lead = *trees[0];
  const int F = static_cast<int>(lead.features.size());
  const std::size_t cells = static_cast<std::size_t>(F) * kLanes;
  s.mc_var.assign(cells, 0.0);
  std::vector<const SamplePlan*>& sample = s.sample_plans;
  sample.resize(static_cast<std::size_t>(m));
  for (int i = 0; i < m; ++i) sample[i] = &plans[i]->sample;
  s.sample_c.resize(static_cast<std::size_t>(m));
  double* c = s.sample_c.data();
  const std::uint64_t steps = game_steps(lead, true, options.pairs) * static_cast<std::uint64_t>(m);
  for (int l = 0; l < valid; ++l) {
    mivra::poll_interrupt(steps);  // many pairs on a large tree take long
    int u = 0;
    while (lead.left[u] >= 0) u = (s.goes_left[u] >> l) & 1 ? lead.left[u] : lead.right[u];
    // The sampled game is that of the centred tree (its plan is built on
    // it): its expectation is 0 and the row's output value - E f.
    for (int i = 0; i < m; ++i) c[i] = 0.5 * (trees[i]->value[u] - trees[i]->expectation);
    const std::uint64_t key = sample_key(options.seed, options.first_row + row[l], lead.index);
    if (m == 1) {
      sample_squares(lead, *sample[0], s.goes_left.data(), l, c[0], key, options.pairs, t2 + l, s.mc_var.data() + l,
                     kLanes, s.sample);
    } else {
      sample_sibling_squares(lead, sample.data(), m, s.goes_left.data(), l, c, key, options.pairs, t2 + l,
                             static_cast<std::int64_t>(cells), s.mc_var.data() + l, kLanes, s.sample);
    }
    for (int i = 0; i < m; ++i) {
      double* t2_i = t2 + cells * i;
      const double* phi_i = phi + cells * i;
      for (int k = 0; k < F; ++k) t2_i[k * kLanes + l] += 2.0 * c[i] * phi_i[k * kLanes + l];
    }
  }
}

}  // namespace

// The group's rows that start at row start of the block through a tree whose
// shares a pilot kept: the predictions and residuals move on as
// accumulate_group() moves them.
void advance_group(const PreparedTree& tree, double scale, const EngineOptions& options, const Input& in,
                   Block& block, std::int64_t start, const Outputs& out) {
  if (symmetric_rule(options)) return;  // the predictions were made before the first tree
  const TreeStep step{options.tree_rule, scale, tree.expectation};
  const std::int64_t end = std::min(block.rows, start + kLanes);
  for (std::int64_t b = start; b < end; ++b) {
    const std::int64_t i = block.first + b;
    const double output = tree.value[leaf_of_row(tree, in, i)];
    out.prediction[i] += scale * output;
    block.residual[b] -= step.moves(output);
  }
}

// kLanes rows through one tree whose plan is in memory: the group at
// position start of the block, in the order `order` of the block's rows (or
// in their own order when it is null; the per-leaf kernel takes them in
// their own order). level_position: the border positions of an oblivious
// tree's levels (LevelBins), or null.
void process_group(const PreparedTree& tree, const TreePlan& plan, double scale, const KernelSet& ks,
                   const Input& in, const EngineOptions& options, Block& block, std::int64_t start,
                   const std::int64_t* order, const int* level_position, const Outputs& out, Scratch& s) {
  std::int64_t row[kLanes];
  const int valid = group_rows(block, start, row, order);
  const int F = static_cast<int>(tree.features.size());
  double output[kLanes];
  if (plan.kernel == TreeKernel::oblivious) {
    // Every row takes its leaf's terms; only the branches at the levels are read.
    int leaf[kLanes];
    oblivious_leaves(tree, in, block, level_position, row, leaf);
    accumulate_leaves(tree, plan.oblivious, scale, options, in, block, start, row, valid, leaf, out);
    return;
  }
  s.goes_left.resize(static_cast<std::size_t>(tree.size));
  route_group(tree, in, row, s.goes_left.data());
  s.phi.assign(static_cast<std::size_t>(F) * kLanes, 0.0);
  s.t2.assign(static_cast<std::size_t>(F) * kLanes, 0.0);
  switch (plan.kernel) {
    case TreeKernel::oblivious:
    case TreeKernel::leaf:
    case TreeKernel::streamed_pairs:
      break;
    case TreeKernel::paths:
      run_program(ks, plan.path_view, s.goes_left.data(), s, s.phi.data());
      break;
    case TreeKernel::pairs:
      if (plan.interactions) {
        const std::size_t cells = static_cast<std::size_t>(F) * F * kLanes;
        s.pair_h.resize(cells);
        s.pair_h2.resize(cells);
        run_program(ks, plan.path_view, s.goes_left.data(), s, s.phi.data(), s.pair_h.data());
        run_program(ks, plan.pair_view, s.goes_left.data(), s, s.t2.data(), s.pair_h2.data());
        break;
      }
      run_program(ks, plan.path_view, s.goes_left.data(), s, s.phi.data());
      run_program(ks, plan.pair_view, s.goes_left.data(), s, s.t2.data());
      break;
    case TreeKernel::subsets: {
      double* arena = s.arena.reserve(static_cast<std::size_t>(plan.subsets.arena));
      ks.subsets(plan.subset_view, s.goes_left.data(), arena, s.phi.data(), options.squared ? s.t2.data() : nullptr);
      break;
    }
    case TreeKernel::sampled:
      run_program(ks, plan.path_view, s.goes_left.data(), s, s.phi.data());
      if (options.squared) {
        const PreparedTree* trees[1] = {&tree};
        const TreePlan* plans[1] = {&plan};
        sample_group(trees, plans, 1, options, row, valid, s.phi.data(), s.t2.data(), s);
      }
      break;
  }
  group_outputs(tree, s.goes_left.data(), valid, output);
  if (plan.interactions && plan.kernel == TreeKernel::pairs && F > 0) {
    // Before the residuals move on: the games meet the residuals the shares' games meet.
    add_program_interactions(tree, scale, options, block, row, valid, output, s.phi.data(), s.t2.data(),
                             s.pair_h.data(), s.pair_h2.data(), block.residual.data(), s.pair_main);
  }
  accumulate_group(tree, scale, options, in, block, row, valid, output, s.phi.data(), s.t2.data(),
                   plan.kernel == TreeKernel::sampled ? s.mc_var.data() : nullptr, out);
}

// kLanes rows through m sibling trees (one structure, their own leaf values;
// sibling_trees() in the engine) whose games are all sampled: routed once,
// their squares sampled by the same permutations in one walk
// (sample_sibling_squares()), and each tree's terms then added as
// process_group() adds them, against the residual and outputs of its own
// class. The permutations are those of the first tree; the Monte Carlo
// variance of the trees' sum goes with the first tree.
void process_sibling_group(const PreparedTree* const* trees, const TreePlan* const* plans, int m, double scale,
                           const KernelSet& ks, const Input& in, const EngineOptions& options, Block& block,
                           std::int64_t start, double* const* residual, const Outputs* out, Scratch& s) {
  std::int64_t row[kLanes];
  const int valid = group_rows(block, start, row, nullptr);
  const PreparedTree& lead = *trees[0];
  const int F = static_cast<int>(lead.features.size());
  const std::size_t cells = static_cast<std::size_t>(F) * kLanes;
  s.goes_left.resize(static_cast<std::size_t>(lead.size));
  route_group(lead, in, row, s.goes_left.data());
  s.sibling_phi.assign(cells * m, 0.0);
  s.sibling_t2.assign(cells * m, 0.0);
  s.sibling_zero.assign(cells, 0.0);
  for (int i = 0; i < m; ++i) run_program(ks, plans[i]->path_view, s.goes_left.data(), s, s.sibling_phi.data() + cells * i);
  if (options.squared) sample_group(trees, plans, m, options, row, valid, s.sibling_phi.data(), s.sibling_t2.data(), s);
  for (int i = 0; i < m; ++i) {
    double output[kLanes];
    group_outputs(*trees[i], s.goes_left.data(), valid, output);
    accumulate_group(*trees[i], scale, options, in, block, row, valid, output, s.sibling_phi.data() + cells * i,
                     s.sibling_t2.data() + cells * i, i == 0 ? s.mc_var.data() : s.sibling_zero.data(), out[i],
                     residual[i]);
  }
}

// All groups of a block through a tree whose pair program is too large to
// keep: every group keeps its own walk state while the program is written
// and run stretch by stretch.
void process_streamed(const PreparedTree& tree, const TreePlan& plan, double scale, const KernelSet& ks,
                      const Input& in, const EngineOptions& options, Block& block, std::int64_t groups,
                      const Outputs& out, std::vector<Scratch>& scratch, WorkerPool& pool,
                      const std::function<void()>& between) {
  const int F = static_cast<int>(tree.features.size());
  const std::size_t per_group = static_cast<std::size_t>(F) * kLanes;
  // With the interaction shares, every group's interaction indices of h and h^2.
  const bool pairs = plan.interactions && F > 0;
  const std::size_t pair_cells = pairs ? static_cast<std::size_t>(F) * F * kLanes : 0;
  std::vector<unsigned> masks(static_cast<std::size_t>(groups * tree.size));
  std::vector<double> phi(static_cast<std::size_t>(groups) * per_group), t2(phi.size());
  std::vector<double> ih(static_cast<std::size_t>(groups) * pair_cells), ih2(ih.size());
  for_groups(pool, groups, [&](std::int64_t g, int part) {
    std::int64_t row[kLanes];
    group_rows(block, g * kLanes, row);
    unsigned* m = masks.data() + g * tree.size;
    route_group(tree, in, row, m);
    run_program(ks, plan.path_view, m, scratch[part], phi.data() + g * per_group,
                pairs ? ih.data() + g * pair_cells : nullptr);
  });

  // The pair program of the centred tree, as every plan is built.
  const PreparedTree centred = centred_tree(tree);
  ProgramSource source(centred, true);
  Program stretch;
  AlignedBuffer states;
  std::vector<unsigned char> state_bytes;
  std::int64_t doubles = 0, bytes = 0;
  int flags = kWalkStart | (pairs ? kWalkPairs : 0);
  bool more = true;
  while (more) {
    more = source.next(stretch, stretch_nodes(tree, options));
    if (!more) flags |= kWalkEnd;
    const ProgramView view = program_view(stretch);
    if (flags & kWalkStart) {
      // Every stretch has the same grid, depth bound and features, so the
      // states keep their size (and place) from the first stretch on.
      doubles = (program_scratch_doubles(view, pairs) + 7) / 8 * 8;  // whole 64-byte lines per group
      bytes = (program_scratch_bytes(view) + 7) / 8 * 8;
      state_bytes.resize(static_cast<std::size_t>(groups * bytes));
    }
    double* base = states.reserve(static_cast<std::size_t>(groups * doubles));
    for_groups(pool, groups, [&](std::int64_t g, int) {
      ks.program(view, masks.data() + g * tree.size, base + g * doubles, state_bytes.data() + g * bytes, flags,
                 t2.data() + g * per_group, pairs ? ih2.data() + g * pair_cells : nullptr);
    });
    flags &= kWalkPairs;
    between();  // no worker runs here: progress and interrupts
  }

  for_groups(pool, groups, [&](std::int64_t g, int part) {
    std::int64_t row[kLanes];
    const int valid = group_rows(block, g * kLanes, row);
    double output[kLanes];
    group_outputs(tree, masks.data() + g * tree.size, valid, output);
    if (pairs) {
      add_program_interactions(tree, scale, options, block, row, valid, output, phi.data() + g * per_group,
                               t2.data() + g * per_group, ih.data() + g * pair_cells, ih2.data() + g * pair_cells,
                               block.residual.data(), scratch[part].pair_main);
    }
    accumulate_group(tree, scale, options, in, block, row, valid, output, phi.data() + g * per_group,
                     t2.data() + g * per_group, nullptr, out);
  });
}

}  // namespace mivra_ensemble
