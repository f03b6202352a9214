// The whole-model game (model_game.h) row by row: every tree's part of the
// game of a group's rows, exact or sampled. Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ensemble/engine_block.h"
#include "ensemble/tree_plan.h"

namespace mivra_ensemble {

// What the sampled whole-model game needs of every tree.
struct GameSampling {
  std::vector<std::unique_ptr<TreePlan>> plans;  // the path program (TreeSHAP) and the walk
  std::vector<std::vector<int>> local_of;  // per tree: local index of each player, or -1
  double baseline = 0.0;
};

// The whole-model game of the group's rows that start at row start of the
// block: their loss shares and predictions.
void game_group(const std::vector<PreparedTree>& trees, const std::vector<std::vector<std::uint32_t>>& embedding,
                const GameSampling* sampling, const Ensemble& model, const EngineOptions& options, int players,
                const KernelSet& ks, const Input& in, const double* y, Block& block, std::int64_t start, const Outputs& out,
                Scratch& s);

}  // namespace mivra_ensemble
