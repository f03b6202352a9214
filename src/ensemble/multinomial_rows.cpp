/*
 * Takes a group of rows through the boosting rounds, in two steps per round. First each tree is
 * routed for all lanes at once, with its TreeSHAP values if the round is sampled; then each valid
 * lane plays the round's game by sampling or exactly, or only moves its margins where a pilot has
 * the shares. The per-round buffers in Scratch are refilled every round, while margins and
 * predictions carry over, so the rounds must run in order.
 */
#include "ensemble/multinomial_rows.h"

#include <algorithm>

#include "common/interrupt.h"
#include "ensemble/row_routing.h"

namespace mivra_ensemble {

// start must lie below block.rows, since group_rows() needs a valid lane to repeat in the spare
// ones; baselines needs an entry for each of the K outputs.
void multinomial_group(const std::vector<PreparedTree>& trees, const std::vector<std::unique_ptr<TreePlan>>& plans,
                       const Rounds& rounds, const Ensemble& model, const EngineOptions& options,
                       const std::vector<double>& baselines, const std::vector<unsigned char>& skip,
                       const KernelSet& ks, const Input& in, const double* y, Block& block, std::int64_t start,
                       const Outputs& out, Scratch& s) {
  std::int64_t row[kLanes];
  const int valid = group_rows(block, start, row);
  const int K = model.n_classes;
  const int P = result_players(model);
  const std::int64_t PP = static_cast<std::int64_t>(P) * P;
  const std::size_t lanes_k = static_cast<std::size_t>(kLanes) * K;
  // Lane l's margins and predictions at l * K.
  s.centred.resize(2 * lanes_k);
  // Both pointers stay in use through all rounds, so nothing that is handed s may resize
  // s.centred.
  double* margin = s.centred.data();
  double* prediction = margin + lanes_k;
  for (int l = 0; l < kLanes; ++l) {
    for (int c = 0; c < K; ++c) {
      margin[l * K + c] = baselines[c];
      prediction[l * K + c] = output_base(model, c);
    }
  }
  for (int r = 0; r < rounds.count(); ++r) {
    mivra::poll_interrupt();
    const int first = rounds.first[r], n_trees = rounds.first[r + 1] - first;
    // The first tree answers for its whole round, here and for skip below, so a round needs at
    // least one tree.
    const bool sampled = plans[first] != nullptr;
    // Every tree of the round routed for the group (and its TreeSHAP values
    // when the round is sampled).
    s.mask_at.resize(static_cast<std::size_t>(n_trees) + 1);
    s.phi_at.resize(static_cast<std::size_t>(n_trees) + 1);
    s.mask_at[0] = s.phi_at[0] = 0;
    for (int i = 0; i < n_trees; ++i) {
      const PreparedTree& tree = trees[first + i];
      // Running offsets into the shared buffers: trees of 5 and 3 nodes give mask_at 0, 5, 8.
      s.mask_at[i + 1] = s.mask_at[i] + static_cast<std::size_t>(tree.size);
      s.phi_at[i + 1] = s.phi_at[i] + (sampled ? tree.features.size() * kLanes : 0);
    }
    // Sized for the whole round before the loop below, because each RoundTree keeps a raw pointer
    // into it.
    s.tree_masks.resize(s.mask_at[n_trees]);
    s.tree_phi.assign(s.phi_at[n_trees], 0.0);
    s.round_trees.resize(static_cast<std::size_t>(n_trees));
    for (int i = 0; i < n_trees; ++i) {
      const int t = first + i;
      unsigned* masks = s.tree_masks.data() + s.mask_at[i];
      route_group(trees[t], in, row, masks);
      if (sampled) run_program(ks, plans[t]->path_view, masks, s, s.tree_phi.data() + s.phi_at[i]);
      RoundTree& rt = s.round_trees[i];
      rt.tree = &trees[t];
      rt.scale = model.scale[t];
      rt.output = model.tree_class.empty() ? 0 : model.tree_class[t];
      rt.goes_left = masks;
      rt.plan = sampled ? &plans[t]->sample : nullptr;
      rt.treeshap_stride = kLanes;
    }
    std::uint64_t steps = 0;
    for (int i = 0; i < n_trees; ++i) steps += game_steps(trees[first + i], sampled, options.pairs);
    const std::vector<int>& players = rounds.players[r];
    const std::vector<int>* position = rounds.position.data() + first;
    // Spare lanes are left out: their start + l would lie past the block's rows.
    for (int l = 0; l < valid; ++l) {
      mivra::poll_interrupt(steps);
      const std::int64_t b = start + l, i = row[l];
      const int yi = static_cast<int>(y[i]);
      double* m = margin + static_cast<std::size_t>(l) * K;
      // The round's change is gathered apart from m, so the game sees the margins from before the
      // round.
      s.moved.assign(static_cast<std::size_t>(K), 0.0);
      if (sampled) {
        for (int k = 0; k < n_trees; ++k) s.round_trees[k].treeshap = s.tree_phi.data() + s.phi_at[k] + l;
        // The key uses the row's number in the data and the round, not the lane or block, so the
        // grouping of rows does not alter it.
        sample_round(s.round_trees.data(), n_trees, players, position, K, yi, m, l,
                     sample_key(options.seed, options.first_row + i, r), options.pairs, block.sampled.data() + b,
                     block.mc_var.data() + b, block.stride, s.moved.data(), s.multinomial);
      } else if (skip[first]) {
        // Its shares are the pilot's; the margins move all the same.
        for (int k = 0; k < n_trees; ++k) {
          const RoundTree& rt = s.round_trees[k];
          // Centred, as the baselines already hold the expectations: scale 0.1, leaf 2 and
          // expectation 0.5 move the margin by 0.15, but the prediction below by 0.2.
          s.moved[rt.output] += rt.scale * (rt.tree->value[lane_leaf(*rt.tree, rt.goes_left, l)] - rt.tree->expectation);
        }
      } else {
        add_round_exact(s.round_trees.data(), n_trees, players, position, K, yi, m, l, block.loss.data() + b,
                        block.stride, s.moved.data(), s.multinomial,
                        options.interactions ? block.interactions.data() + b * PP : nullptr, P);
      }
      for (int c = 0; c < K; ++c) m[c] += s.moved[c];
      for (int k = 0; k < n_trees; ++k) {
        const RoundTree& rt = s.round_trees[k];
        prediction[static_cast<std::size_t>(l) * K + rt.output] +=
            rt.scale * rt.tree->value[lane_leaf(*rt.tree, rt.goes_left, l)];
      }
    }
  }
  for (int l = 0; l < valid; ++l) {
    for (int c = 0; c < K; ++c) out.prediction[row[l] + in.n * c] = prediction[static_cast<std::size_t>(l) * K + c];
  }
}

}  // namespace mivra_ensemble
