#include "ensemble/logit_rows.h"

#include <algorithm>

#include "common/interrupt.h"
#include "ensemble/row_routing.h"

namespace mivra_ensemble {

// kLanes rows of a logit model: every centred tree's log-loss game in order,
// on top of the running margin from the model's expected margin
// (baselines), from exact tables or sampled where the tree has a sampler's
// plan (plans[t]); the rows' predictions end as their margins. A model of K
// one-against-the-rest outputs keeps a margin per output: tree t plays on
// output tree_class[t]'s margin against y == tree_class[t], y holding class
// codes. skip[t]: tree t's shares are a pilot's, already in block.loss.
void logit_group(const std::vector<PreparedTree>& trees, const std::vector<std::unique_ptr<TreePlan>>& plans,
                 const Ensemble& model, const EngineOptions& options, const std::vector<double>& baselines,
                 const std::vector<unsigned char>& skip, const KernelSet& ks, const Input& in, const double* y,
                 Block& block, std::int64_t start, const Outputs& out, Scratch& s) {
  std::int64_t row[kLanes];
  const int valid = group_rows(block, start, row);
  // The centred trees meet the running margin from the model's expected
  // margin; replayed trees the trees' own margin from the base score. The
  // predictions add the trees as they are. Lane l's margin of output c at
  // l * K + c.
  const bool replay = options.tree_rule == TreeRule::replay;
  const int K = model.n_classes;
  const std::size_t lanes_k = static_cast<std::size_t>(kLanes) * K;
  s.centred.resize(2 * lanes_k);
  double* margin = s.centred.data();
  double* prediction = margin + lanes_k;
  for (int l = 0; l < kLanes; ++l) {
    for (int c = 0; c < K; ++c) {
      const double base = K > 1 ? model.class_base[c] : model.base_score;
      margin[l * K + c] = replay ? base : baselines[c];
      prediction[l * K + c] = base;
    }
  }
  const int P = result_players(model);
  const std::int64_t PP = static_cast<std::int64_t>(P) * P;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const PreparedTree& tree = trees[t];
    const TreePlan* plan = plans[t].get();
    const int c = K > 1 ? model.tree_class[t] : 0;
    // The centred tree's game at margin m is the tree's own game at m - scale E f.
    const double level = replay ? 0.0 : model.scale[t] * tree.expectation;
    s.goes_left.resize(static_cast<std::size_t>(tree.size));
    route_group(tree, in, row, s.goes_left.data());
    if (plan) {
      s.phi.assign(tree.features.size() * kLanes, 0.0);
      run_program(ks, plan->path_view, s.goes_left.data(), s, s.phi.data());
    }
    const std::uint64_t steps = game_steps(tree, plan != nullptr, options.pairs);
    for (int l = 0; l < valid; ++l) {
      mivra::poll_interrupt(steps);
      const std::int64_t b = start + l, i = row[l];
      const double yc = K > 1 ? (y[i] == c ? 1.0 : 0.0) : y[i];
      double& m = margin[static_cast<std::size_t>(l) * K + c];
      double output;
      if (plan) {
        sample_logit_tree(tree, plan->sample, s.goes_left.data(), l, model.scale[t], yc, m - level,
                          s.phi.data() + l, kLanes, sample_key(options.seed, options.first_row + i, tree.index),
                          options.pairs, block.sampled.data() + b, block.mc_var.data() + b, block.stride,
                          s.logit_sample);
        output = tree.value[lane_leaf(tree, s.goes_left.data(), l)];
      } else if (skip[t]) {
        output = tree.value[lane_leaf(tree, s.goes_left.data(), l)];  // its shares are the pilot's
      } else {
        lane_left(tree, s.goes_left.data(), l, s.logit.left);
        output = add_logit_tree(tree, model.scale[t], yc, m - level, s.logit.left.data(),
                                block.loss.data() + b, block.stride, s.logit,
                                options.interactions ? block.interactions.data() + b * PP : nullptr, P);
      }
      m += replay ? model.scale[t] * output : model.scale[t] * (output - tree.expectation);
      prediction[static_cast<std::size_t>(l) * K + c] += model.scale[t] * output;
    }
  }
  for (int l = 0; l < valid; ++l) {
    for (int c = 0; c < K; ++c) out.prediction[row[l] + in.n * c] = prediction[static_cast<std::size_t>(l) * K + c];
  }
}

namespace {

// One row's tree games for the symmetric rule of a logit model: exact
// tables, or one antithetic pair of permutations of the tree's players
// keyed by the row, the tree and the draw.
class LogitTreeGames final : public TreeGames {
 public:
  LogitTreeGames(const std::vector<PreparedTree>& trees, const std::vector<std::unique_ptr<TreePlan>>& plans,
                 const Ensemble& model, const EngineOptions& options, Scratch& s)
      : trees_(trees), plans_(plans), model_(model), options_(options), s_(s) {}

  void set_row(int lane, std::int64_t row, double y) {
    lane_ = lane;
    row_ = row;
    y_ = y;
  }

  void add(int t, double m, std::uint64_t draw, double* out) override {
    const PreparedTree& tree = trees_[t];
    mivra::poll_interrupt(game_steps(tree, plans_[t] != nullptr, 1));  // a row meets every tree many times
    const double scale = model_.scale[t];
    const unsigned* masks = s_.tree_masks.data() + s_.mask_at[t];
    // The centred tree's game at m is the tree's own game at m - scale E f.
    const double margin = m - scale * tree.expectation;
    if (const TreePlan* plan = plans_[t].get()) {
      const std::uint64_t key = sample_key(sample_key(options_.seed, row_, tree.index),
                                           static_cast<std::int64_t>(draw), tree.index);
      const double* treeshap = s_.tree_phi.data() + s_.phi_at[t] + lane_;
      sample_logit_tree(tree, plan->sample, masks, lane_, scale, y_, margin, treeshap, kLanes, key, 1, out, nullptr, 1,
                        s_.logit_sample);
    } else {
      lane_left(tree, masks, lane_, s_.logit.left);
      add_logit_tree(tree, scale, y_, margin, s_.logit.left.data(), out, 1, s_.logit);
    }
  }

 private:
  const std::vector<PreparedTree>& trees_;
  const std::vector<std::unique_ptr<TreePlan>>& plans_;
  const Ensemble& model_;
  const EngineOptions& options_;
  Scratch& s_;
  int lane_ = 0;
  std::int64_t row_ = 0;
  double y_ = 0.0;
};

}  // namespace

// kLanes rows of a logit model under the symmetric rule over trees: every
// tree routed once for the group, then each row's sampled orders of the
// trees (logit_sampled.h).
void symmetric_logit_group(const std::vector<PreparedTree>& trees, const std::vector<std::unique_ptr<TreePlan>>& plans,
                           const Ensemble& model, const EngineOptions& options, int players, double baseline,
                           const KernelSet& ks, const Input& in, const double* y, Block& block, std::int64_t start,
                           const Outputs& out, Scratch& s) {
  std::int64_t row[kLanes];
  const int valid = group_rows(block, start, row);
  const int T = static_cast<int>(trees.size());
  s.mask_at.resize(static_cast<std::size_t>(T) + 1);
  s.phi_at.resize(static_cast<std::size_t>(T) + 1);
  s.mask_at[0] = s.phi_at[0] = 0;
  for (int t = 0; t < T; ++t) {
    s.mask_at[t + 1] = s.mask_at[t] + static_cast<std::size_t>(trees[t].size);
    s.phi_at[t + 1] = s.phi_at[t] + (plans[t] ? trees[t].features.size() * kLanes : 0);
  }
  s.tree_masks.resize(s.mask_at[T]);
  s.tree_phi.assign(s.phi_at[T], 0.0);
  for (int t = 0; t < T; ++t) {
    mivra::poll_interrupt();
    route_group(trees[t], in, row, s.tree_masks.data() + s.mask_at[t]);
    if (plans[t]) {
      run_program(ks, plans[t]->path_view, s.tree_masks.data() + s.mask_at[t], s, s.tree_phi.data() + s.phi_at[t]);
    }
  }
  LogitTreeGames games(trees, plans, model, options, s);
  s.centred.resize(static_cast<std::size_t>(T));
  for (int l = 0; l < valid; ++l) {
    const std::int64_t b = start + l, i = row[l];
    double prediction = model.base_score;
    for (int t = 0; t < T; ++t) {
      const double output = trees[t].value[lane_leaf(trees[t], s.tree_masks.data() + s.mask_at[t], l)];
      prediction += model.scale[t] * output;
      s.centred[t] = model.scale[t] * (output - trees[t].expectation);
    }
    out.prediction[i] = prediction;
    games.set_row(l, options.first_row + i, y[i]);
    symmetric_logit_row(T, players, s.centred.data(), baseline, sample_key(options.seed, options.first_row + i, -2),
                        options.pairs, games, block.loss.data() + b, block.mc_var.data() + b, block.stride,
                        s.symmetric);
  }
}

}  // namespace mivra_ensemble
