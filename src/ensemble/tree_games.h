// The games of the squared error tree by tree (ensemble.h): a group of rows
// through one tree whose plan is at hand, all groups of a block through a
// tree whose pair program is streamed, and the rows through a tree whose
// shares a pilot kept. Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ensemble/engine_block.h"
#include "ensemble/tree_plan.h"

namespace mivra_ensemble {

// The group's rows that start at row start of the block through a tree whose
// shares a pilot kept: the predictions and residuals move on as
// accumulate_group() moves them.
void advance_group(const PreparedTree& tree, double scale, const EngineOptions& options, const Input& in,
                   Block& block, std::int64_t start, const Outputs& out);

// kLanes rows through one tree whose plan is in memory: the group at
// position start of the block, in the order `order` of the block's rows (or
// in their own order when it is null; the per-leaf kernel takes them in
// their own order). level_position: the border positions of an oblivious
// tree's levels (LevelBins), or null.
void process_group(const PreparedTree& tree, const TreePlan& plan, double scale, const KernelSet& ks,
                   const Input& in, const EngineOptions& options, Block& block, std::int64_t start,
                   const std::int64_t* order, const int* level_position, const Outputs& out, Scratch& s);

// kLanes rows through m sibling trees of one structure and scale, all
// sampled (see tree_games.cpp): the group at position start of the block,
// tree i against residual[i] (the block's residuals of its output) into
// out[i].
void process_sibling_group(const PreparedTree* const* trees, const TreePlan* const* plans, int m, double scale,
                           const KernelSet& ks, const Input& in, const EngineOptions& options, Block& block,
                           std::int64_t start, double* const* residual, const Outputs* out, Scratch& s);

// All groups of a block through a tree whose pair program is too large to
// keep: every group keeps its own walk state while the program is written
// and run stretch by stretch.
void process_streamed(const PreparedTree& tree, const TreePlan& plan, double scale, const KernelSet& ks,
                      const Input& in, const EngineOptions& options, Block& block, std::int64_t groups,
                      const Outputs& out, std::vector<Scratch>& scratch, WorkerPool& pool,
                      const std::function<void()>& between);

}  // namespace mivra_ensemble
