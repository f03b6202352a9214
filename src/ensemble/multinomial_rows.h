// The multinomial log-loss games of a softmax model row by row: the
// boosting rounds in order, each round's trees one game (multinomial_game.h).
// Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ensemble/engine_block.h"
#include "ensemble/multinomial_game.h"
#include "ensemble/tree_plan.h"

namespace mivra_ensemble {

// Output c's base score: class_base[c] when the model has one per output.
inline double output_base(const Ensemble& model, int c) {
  return model.class_base.empty() ? model.base_score : model.class_base[c];
}

// kLanes rows of a softmax model: every round's game in order on top of the
// running margins from the model's expected margins (baselines, one per
// output), exact from tables or sampled where the round's trees have the
// sampler's plans (plans[t], all or none of a round); the rows'
// predictions, n x outputs column-major, end as their margins. skip[t]:
// tree t's round has its shares from a pilot, already in block.loss.
void multinomial_group(const std::vector<PreparedTree>& trees, const std::vector<std::unique_ptr<TreePlan>>& plans,
                       const Rounds& rounds, const Ensemble& model, const EngineOptions& options,
                       const std::vector<double>& baselines, const std::vector<unsigned char>& skip,
                       const KernelSet& ks, const Input& in, const double* y, Block& block, std::int64_t start,
                       const Outputs& out, Scratch& s);

}  // namespace mivra_ensemble
