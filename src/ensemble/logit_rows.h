// The log-loss games of a logit model row by row: the centred trees in
// order (logit_game.h, logit_sampled.h), or each tree's Shapley value over
// sampled orders of the trees. Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ensemble/engine_block.h"
#include "ensemble/tree_plan.h"

namespace mivra_ensemble {

// kLanes rows of a logit model: every centred tree's log-loss game in order,
// on top of the running margin from the model's expected margin (baselines,
// one per output), from exact tables or sampled where the tree has a
// sampler's plan (plans[t]); the rows' predictions (n x outputs) end as
// their margins. A model of K outputs (one against the rest) plays tree t
// on output tree_class[t]'s margin against y == tree_class[t] (y: class
// codes). skip[t]: tree t's shares are a pilot's, already in block.loss.
void logit_group(const std::vector<PreparedTree>& trees, const std::vector<std::unique_ptr<TreePlan>>& plans,
                 const Ensemble& model, const EngineOptions& options, const std::vector<double>& baselines,
                 const std::vector<unsigned char>& skip, const KernelSet& ks, const Input& in, const double* y,
                 Block& block, std::int64_t start, const Outputs& out, Scratch& s);

// kLanes rows of a logit model under the symmetric rule over trees: every
// tree routed once for the group, then each row's sampled orders of the
// trees (logit_sampled.h).
void symmetric_logit_group(const std::vector<PreparedTree>& trees, const std::vector<std::unique_ptr<TreePlan>>& plans,
                           const Ensemble& model, const EngineOptions& options, int players, double baseline,
                           const KernelSet& ks, const Input& in, const double* y, Block& block, std::int64_t start,
                           const Outputs& out, Scratch& s);

}  // namespace mivra_ensemble
