/*
 * Runs the whole-model game for up to kLanes rows of a block, one row at a time. Each row is
 * routed through every tree, the tree's part is added to the scratch of the exact or the sampled
 * game, and a finishing call writes the row's prediction and loss shares. A non-null sampling
 * pointer selects the sampled game. Scratch is reused between rows, so each row starts by
 * resetting its game.
 */
#include "ensemble/model_game_rows.h"

#include <algorithm>

#include "common/interrupt.h"
#include "ensemble/row_routing.h"

namespace mivra_ensemble {

// The whole-model game of the group's rows that start at row start of the
// block: their loss shares and predictions.
void game_group(const std::vector<PreparedTree>& trees, const std::vector<std::vector<std::uint32_t>>& embedding,
                const GameSampling* sampling, const Ensemble& model, const EngineOptions& options, int players,
                const KernelSet& ks, const Input& in, const double* y, Block& block, std::int64_t start, const Outputs& out,
                Scratch& s) {
  const std::int64_t end = std::min(block.rows, start + kLanes);
  if (!sampling) s.game.game.resize(std::size_t(1) << players);
  for (std::int64_t b = start; b < end; ++b) {
    const std::int64_t i = block.first + b;
    if (sampling) {
      // Keyed by the row's index offset by first_row, so the draws do not depend on how rows are
      // split into blocks.
      start_sampled_game(players, options.pairs, sample_key(options.seed, options.first_row + i, -1), s.game_sample);
    } else {
      // The previous row left losses in this table. The base score goes in the empty set's
      // coefficient, from which the zeta transform carries it to every subset.
      std::fill(s.game.game.begin(), s.game.game.end(), 0.0);
      s.game.game[0] = model.base_score;
    }
    double prediction = model.base_score;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const PreparedTree& tree = trees[t];
      // A row of a large model takes long: polls tree by tree.
      mivra::poll_interrupt(game_steps(tree, sampling != nullptr, options.pairs));
      route_row(tree, in, i, s.game.left);
      if (sampling) {
        int u = 0;
        while (tree.left[u] >= 0) u = s.game.left[u] ? tree.left[u] : tree.right[u];
        // Comes before the skip below, so that trees without players still count in the
        // prediction.
        prediction += model.scale[t] * tree.value[u];
        if (tree.features.empty()) continue;
        // The row in lane 0, for its TreeSHAP values and the walk.
        const TreePlan& plan = *sampling->plans[t];
        // Each 0 or 1 flag becomes a mask with only bit 0 in use, which is why the walk and the
        // TreeSHAP values are read from lane 0.
        s.goes_left.assign(s.game.left.begin(), s.game.left.end());
        s.phi.assign(tree.features.size() * kLanes, 0.0);
        run_program(ks, plan.path_view, s.goes_left.data(), s, s.phi.data());
        add_tree_to_sampled_game(tree, plan.sample, sampling->local_of[t], model.scale[t], s.goes_left.data(),
                                 s.phi.data(), kLanes, s.game_sample);
      } else {
        add_tree_to_game(tree, embedding[t], model.scale[t], s.game.left.data(), s.game);
      }
    }
    if (!sampling) mivra::poll_interrupt(static_cast<std::uint64_t>(players) << players);  // the game's own tables
    if (sampling) {
      out.prediction[i] = prediction;
      finish_sampled_game(players, y[i], sampling->baseline, prediction, options.logit, block.loss.data() + b,
                          block.mc_var.data() + b, block.stride, s.game_sample);
    } else {
      // Player j's share lands at loss[b + j * stride], and each row has its own players x players
      // interaction matrix.
      finish_game(players, y[i], options.logit, &out.prediction[i], block.loss.data() + b, block.stride, s.game,
                  options.interactions ? block.interactions.data() + b * static_cast<std::int64_t>(players) * players
                                       : nullptr);
    }
  }
}

}  // namespace mivra_ensemble
