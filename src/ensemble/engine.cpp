#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "common/fail.h"
#include "common/interrupt.h"
#include "ensemble/aligned_buffer.h"
#include "ensemble/ensemble.h"
#include "ensemble/kernels.h"
#include "ensemble/level_bins.h"
#include "ensemble/logit_game.h"
#include "ensemble/logit_sampled.h"
#include "ensemble/model_game.h"
#include "ensemble/sampled.h"
#include "ensemble/tree_plan.h"
#include "ensemble/tree_prep.h"
#include "ensemble/worker_pool.h"

namespace mivra_ensemble {

namespace {

KernelSet pick_kernels(Isa isa) {
  const KernelSet avx512 = avx512_kernels(), avx2 = avx2_kernels();
  switch (isa) {
    case Isa::generic:
      return generic_kernels();
    case Isa::avx2:
      if (!avx2.program) mivra::refuse_option("This machine or build has no AVX2 kernels.");
      return avx2;
    case Isa::avx512:
      if (!avx512.program) mivra::refuse_option("This machine or build has no AVX-512 kernels.");
      return avx512;
    case Isa::automatic:
      break;
  }
  if (avx512.program) return avx512;
  if (avx2.program) return avx2;
  return generic_kernels();
}

struct Input {
  const double* x;
  std::int64_t n;
  const int* cols;
  SplitRule rule;
};

// Where the large results are written: the caller's storage or the result's
// own vectors (n x players column-major; n).
struct Outputs {
  double* shap = nullptr;
  double* row_loss = nullptr;
  double* prediction = nullptr;
};

// Per-worker storage, grown to the largest tree and reused.
struct Scratch {
  AlignedBuffer program, arena;
  std::vector<unsigned char> bytes;
  std::vector<unsigned> goes_left;
  std::vector<double> phi, t2, mc_var;
  SampleScratch sample;
  GameScratch game;
  LogitScratch logit;
  LogitSampleScratch logit_sample;
  SymmetricScratch symmetric;
  std::vector<unsigned> tree_masks;  // every tree's routing of a group, at mask_at
  std::vector<double> tree_phi;      // the sampled trees' TreeSHAP values of a group, at phi_at
  std::vector<std::size_t> mask_at, phi_at;
  std::vector<double> centred;       // a row's centred trees scale_t (f_t(x) - E f_t)
  GameSample game_sample;
};

// Running state of the rows of one block.
struct Block {
  std::int64_t first = 0, rows = 0;
  std::vector<double> residual;  // y minus the prediction so far
  // Columns of loss and mc_var lie stride doubles apart: a little more than
  // rows, so that a row's entries of several players do not share their
  // addresses modulo 4 KiB (which stalls loads behind unrelated stores).
  std::int64_t stride = 0;
  std::vector<double> loss;      // rows x players, column-major
  std::vector<double> mc_var;    // rows x players, column-major, when trees are sampled
  // The shares of the sampled trees, rows x players, kept apart from those
  // of the exact trees (loss) until the block's end, where they are added:
  // a pilot keeps the exact part, and a second run that recomputes only the
  // sampled trees adds them to it in the same way.
  std::vector<double> sampled;
  // The bins of the block's rows for the per-leaf kernels (level_bins.h):
  // feature j's from bins[bin_col[j]], bin_col[j] -1 when not binned.
  std::vector<std::uint8_t> bins;
  std::vector<std::int64_t> bin_col;
};

// The symmetric rule of the squared error (logit models have their own).
bool symmetric_rule(const EngineOptions& options) {
  return options.squared && !options.logit && options.tree_rule == TreeRule::symmetric;
}

// How a tree's centred game meets a row (ensemble.h). The block's running
// residual is y - (F(x) + E F) / 2 under the symmetric rule, y - E F less
// the centred trees so far under the sequential rule, and y - base score
// less the trees so far under replay. centred: the tree's output less its
// expectation, formed first so that a large level cancels exactly.
struct TreeStep {
  TreeRule rule;
  double scale, expectation;

  // The residual rho_t the tree's game meets.
  double meets(double residual, double output) const {
    switch (rule) {
      case TreeRule::symmetric:
        return residual + 0.5 * scale * (output - expectation);
      case TreeRule::replay:
        return residual - scale * expectation;
      case TreeRule::sequential:
      default:
        return residual;
    }
  }
  // What the running residual moves by once the tree is added.
  double moves(double output) const {
    switch (rule) {
      case TreeRule::symmetric:
        return 0.0;
      case TreeRule::replay:
        return scale * output;
      case TreeRule::sequential:
      default:
        return scale * (output - expectation);
    }
  }
};

// Runs job(g, part) for every group g, each part of the pool taking one
// contiguous run of groups: a row's arithmetic is the same whichever part
// runs it, so results do not depend on the thread count. Every part polls
// for an interrupt before each group, counting `steps` (about nanoseconds,
// see mivra::poll_interrupt) for a group's work.
void for_groups(WorkerPool& pool, std::int64_t groups, const std::function<void(std::int64_t, int)>& job,
                std::uint64_t steps = 1024) {
  const int parts = pool.size();
  pool.run([&](int part) {
    for (std::int64_t g = groups * part / parts; g < groups * (part + 1) / parts; ++g) {
      mivra::poll_interrupt(steps);
      job(g, part);
    }
  });
}

// Steps of work (for mivra::poll_interrupt) of one row through one tree's
// game: its table over the subsets of the tree's players at every node, or
// the walks of `pairs` antithetic pairs of permutations when sampled.
std::uint64_t game_steps(const PreparedTree& tree, bool sampled, int pairs) {
  const std::uint64_t nodes = static_cast<std::uint64_t>(tree.size);
  if (sampled) return 2 * nodes * static_cast<std::uint64_t>(pairs);
  return nodes << std::min<std::size_t>(tree.features.size(), 40);
}

void run_program(const KernelSet& ks, const ProgramView& view, const unsigned* goes_left, Scratch& s, double* out) {
  double* scratch = s.program.reserve(static_cast<std::size_t>(program_scratch_doubles(view)));
  s.bytes.resize(static_cast<std::size_t>(program_scratch_bytes(view)));
  ks.program(view, goes_left, scratch, s.bytes.data(), kWalkStart | kWalkEnd, out);
}

// Rows of the group that starts at position start of the block (in the
// order given by the block positions `order`, or in their own order when it
// is null); spare lanes of the last group repeat its last row.
int group_rows(const Block& block, std::int64_t start, std::int64_t* row, const std::int64_t* order = nullptr) {
  const int valid = static_cast<int>(std::min<std::int64_t>(kLanes, block.rows - start));
  const std::int64_t first = block.first;  // a local: row[] cannot alias it
  for (int l = 0; l < kLanes; ++l) {
    const std::int64_t at = start + std::min(l, valid - 1);
    row[l] = first + (order ? order[at] : at);
  }
  return valid;
}

// The leaf that row i of the data reaches.
int leaf_of_row(const PreparedTree& tree, const Input& in, std::int64_t i) {
  int u = 0;
  while (tree.left[u] >= 0) {
    const double v = in.x[i + in.n * static_cast<std::int64_t>(in.cols[tree.feature[u]])];
    u = node_goes_left(tree, u, v, in.rule) ? tree.left[u] : tree.right[u];
  }
  return u;
}

// Block positions of the block's rows sorted by the leaf of the tree they
// reach (leaves in pre-order), so that a group's rows share long parts of
// their paths. count and leaf: scratch, reused.
void leaf_order(const PreparedTree& tree, const Input& in, const Block& block, std::vector<std::int64_t>& order,
                std::vector<std::int64_t>& count, std::vector<std::int64_t>& leaf) {
  count.assign(static_cast<std::size_t>(tree.size) + 1, 0);
  order.resize(static_cast<std::size_t>(block.rows));
  // First the rows' leaves (kept in order), then a counting sort of them.
  for (std::int64_t b = 0; b < block.rows; ++b) {
    const std::int64_t i = block.first + b;
    const int u = leaf_of_row(tree, in, i);
    order[b] = u;
    ++count[u + 1];
  }
  for (int u = 0; u < tree.size; ++u) count[u + 1] += count[u];
  leaf.assign(order.begin(), order.end());
  for (std::int64_t b = 0; b < block.rows; ++b) order[count[leaf[b]]++] = b;
}

// Bit l of masks[u]: row l goes left at node u.
void route_group(const PreparedTree& tree, const Input& in, const std::int64_t* row, unsigned* masks) {
  for (int u = 0; u < tree.size; ++u) {
    masks[u] = 0;
    if (tree.left[u] < 0) continue;
    const double* column = in.x + in.n * static_cast<std::int64_t>(in.cols[tree.feature[u]]);
    unsigned mask = 0;
    for (int l = 0; l < kLanes; ++l) {
      mask |= static_cast<unsigned>(node_goes_left(tree, u, column[row[l]], in.rule)) << l;
    }
    masks[u] = mask;
  }
}

// Output of the tree for each of the group's rows, walked by their masks.
void group_outputs(const PreparedTree& tree, const unsigned* masks, int valid, double* output) {
  for (int l = 0; l < valid; ++l) {
    int u = 0;
    while (tree.left[u] >= 0) u = (masks[u] >> l) & 1 ? tree.left[u] : tree.right[u];
    output[l] = tree.value[u];
  }
}

// Sets bit `shift` of leaf[l] when lane l's value goes right at a split
// whose rule is goes_left and where missing values go right when nan_right
// is 1. Branch-free over the lanes, so that the compiler can vectorize it.
template <class GoesLeft>
void route_level(const double* value, int nan_right, int shift, GoesLeft goes_left, int* leaf) {
  for (int l = 0; l < kLanes; ++l) {
    const double v = value[l];
    const int right = v != v ? nan_right : static_cast<int>(!goes_left(v));
    leaf[l] |= right << shift;
  }
}

// Leaf index of each of the group's rows in a symmetric tree: bit D - 1 - k
// is set when the row goes right at level k (as node_goes_left() routes).
// position[k] >= 0: level k's border position among the bins of its feature.
void symmetric_leaves(const PreparedTree& tree, const Input& in, const Block& block, const int* position,
                      const std::int64_t* row, int* leaf) {
  const SymmetricLevels& levels = tree.levels;
  const int depth = levels.depth;
  // The lanes' rows follow each other but in the last group of the data.
  const bool contiguous = row[kLanes - 1] == row[0] + kLanes - 1;
  double value[kLanes];
  std::uint8_t value_bin[kLanes];
  for (int l = 0; l < kLanes; ++l) leaf[l] = 0;
  for (int k = 0; k < depth; ++k) {
    const int u = levels.node[k];
    const int f = tree.feature[u];
    const int shift = depth - 1 - k;
    if (position && position[k] >= 0) {
      // Row i's bin is bins[column + i]; the offset is formed in integers,
      // as column alone may lie before the start of the array.
      const std::uint8_t* bins = block.bins.data();
      const std::int64_t column = block.bin_col[f] - block.first;
      const std::uint8_t* at = bins + (column + row[0]);
      if (!contiguous) {
        for (int l = 0; l < kLanes; ++l) value_bin[l] = bins[column + row[l]];
        at = value_bin;
      }
      const int pos = position[k];
      for (int l = 0; l < kLanes; ++l) leaf[l] |= static_cast<int>(at[l] > pos) << shift;
      continue;
    }
    const int nan_right = tree.default_left[u] ? 0 : 1;
    const double border = tree.threshold[u];
    const double* column = in.x + in.n * static_cast<std::int64_t>(in.cols[f]);
    const double* at = column + row[0];
    if (!contiguous) {
      for (int l = 0; l < kLanes; ++l) value[l] = column[row[l]];
      at = value;
    }
    switch (in.rule) {
      case SplitRule::float_le:
        route_level(at, nan_right, shift, [=](double v) { return below_threshold<SplitRule::float_le>(v, border); },
                    leaf);
        break;
      case SplitRule::float_lt:
        route_level(at, nan_right, shift, [=](double v) { return below_threshold<SplitRule::float_lt>(v, border); },
                    leaf);
        break;
      case SplitRule::le:
      default:
        route_level(at, nan_right, shift, [=](double v) { return below_threshold<SplitRule::le>(v, border); }, leaf);
        break;
    }
  }
}

// Adds one tree's terms for the group's rows (features x kLanes, lane-major)
// to the results and moves the residuals on by the tree's outputs for them.
// mc_var is null but for sampled trees, whose shares go to block.sampled.
void accumulate_group(const PreparedTree& tree, double scale, const EngineOptions& options, const Input& in,
                      Block& block, const std::int64_t* row, int valid, const double* output, const double* phi,
                      const double* t2, const double* mc_var, const Outputs& out) {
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
      r[l] = step.meets(block.residual[at[l]], output[l]);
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
    if (options.squared) block.residual[row[l] - block.first] -= step.moves(output[l]);
  }
}

// Adds one symmetric tree's terms for the group's rows to the results and
// moves the residuals on, as accumulate_group() does; leaf[l] is lane l's
// leaf. One pass over the lanes finds their leaves' rows of the plan's
// tables and residuals, then player by player the rows' shares go to
// consecutive entries of the player's column.
void accumulate_leaves(const PreparedTree& tree, const SymmetricPlan& plan, double scale,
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

// Predictions of the group's rows that start at row start of the block,
// added to out tree by tree in order, as accumulate_group() adds them.
void predict_group(const std::vector<PreparedTree>& trees, const std::vector<double>& scale, const Input& in,
                   const Block& block, std::int64_t start, double* out) {
  const std::int64_t end = std::min(block.rows, start + kLanes);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const PreparedTree& tree = trees[t];
    for (std::int64_t b = start; b < end; ++b) {
      const std::int64_t i = block.first + b;
      out[i] += scale[t] * tree.value[leaf_of_row(tree, in, i)];
    }
  }
}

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

// Sampled squares of the group's rows: T2_k = Shapley_k[(v - c)^2] + 2 c phi_k
// with c the midpoint of the centred tree's expectation (0) and its output.
void sample_group(const PreparedTree& tree, const TreePlan& plan, const EngineOptions& options,
                  const std::int64_t* row, int valid, Scratch& s) {
  const int F = static_cast<int>(tree.features.size());
  s.mc_var.assign(static_cast<std::size_t>(F) * kLanes, 0.0);
  const std::uint64_t steps = game_steps(tree, true, options.pairs);
  for (int l = 0; l < valid; ++l) {
    mivra::poll_interrupt(steps);  // many pairs on a large tree take long
    int u = 0;
    while (tree.left[u] >= 0) u = (s.goes_left[u] >> l) & 1 ? tree.left[u] : tree.right[u];
    // The sampled game is that of the centred tree (its plan is built on
    // it): its expectation is 0 and the row's output value - E f.
    const double c = 0.5 * (tree.value[u] - tree.expectation);
    const std::uint64_t key = sample_key(options.seed, options.first_row + row[l], tree.index);
    sample_squares(tree, plan.sample, s.goes_left.data(), l, c, key, options.pairs, s.t2.data() + l,
                   s.mc_var.data() + l, kLanes, s.sample);
    for (int k = 0; k < F; ++k) s.t2[k * kLanes + l] += 2.0 * c * s.phi[k * kLanes + l];
  }
}

// The whole-model game of the group's rows that start at row start of the
// block: their loss shares and predictions.
// left[u] = 1 where row i goes left at split u of the tree.
void route_row(const PreparedTree& tree, const Input& in, std::int64_t i, std::vector<unsigned char>& left) {
  left.resize(static_cast<std::size_t>(tree.size));
  for (int u = 0; u < tree.size; ++u) {
    if (tree.left[u] < 0) continue;
    const double v = in.x[i + in.n * static_cast<std::int64_t>(in.cols[tree.feature[u]])];
    left[u] = node_goes_left(tree, u, v, in.rule) ? 1 : 0;
  }
}

// What the sampled whole-model game needs of every tree.
struct GameSampling {
  std::vector<std::unique_ptr<TreePlan>> plans;  // the path program (TreeSHAP) and the walk
  std::vector<std::vector<int>> local_of;  // per tree: local index of each player, or -1
  double baseline = 0.0;
};

void game_group(const std::vector<PreparedTree>& trees, const std::vector<std::vector<std::uint32_t>>& embedding,
                const GameSampling* sampling, const Ensemble& model, const EngineOptions& options, int players,
                const KernelSet& ks, const Input& in, const double* y, Block& block, std::int64_t start, const Outputs& out,
                Scratch& s) {
  const std::int64_t end = std::min(block.rows, start + kLanes);
  if (!sampling) s.game.game.resize(std::size_t(1) << players);
  for (std::int64_t b = start; b < end; ++b) {
    const std::int64_t i = block.first + b;
    if (sampling) {
      start_sampled_game(players, options.pairs, sample_key(options.seed, options.first_row + i, -1), s.game_sample);
    } else {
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
        prediction += model.scale[t] * tree.value[u];
        if (tree.features.empty()) continue;
        // The row in lane 0, for its TreeSHAP values and the walk.
        const TreePlan& plan = *sampling->plans[t];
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
      finish_game(players, y[i], options.logit, &out.prediction[i], block.loss.data() + b, block.stride, s.game);
    }
  }
}

// left[u] = 1 where the row in lane `lane` goes left at split u.
void lane_left(const PreparedTree& tree, const unsigned* goes_left, int lane, std::vector<unsigned char>& left) {
  left.resize(static_cast<std::size_t>(tree.size));
  for (int u = 0; u < tree.size; ++u) left[u] = (goes_left[u] >> lane) & 1U;
}

// kLanes rows of a logit model: every centred tree's log-loss game in order,
// on top of the running margin from the model's expected margin (baseline),
// from exact tables or sampled where the tree has a sampler's plan
// (plans[t]); the rows' predictions end as their margins. skip[t]: tree t's
// shares are a pilot's, already in block.loss.
void logit_group(const std::vector<PreparedTree>& trees, const std::vector<std::unique_ptr<TreePlan>>& plans,
                 const Ensemble& model, const EngineOptions& options, double baseline,
                 const std::vector<unsigned char>& skip, const KernelSet& ks, const Input& in, const double* y,
                 Block& block, std::int64_t start, const Outputs& out, Scratch& s) {
  std::int64_t row[kLanes];
  const int valid = group_rows(block, start, row);
  // The centred trees meet the running margin from the model's expected
  // margin; replayed trees the trees' own margin from the base score. The
  // predictions add the trees as they are.
  const bool replay = options.tree_rule == TreeRule::replay;
  double margin[kLanes], prediction[kLanes];
  std::fill(margin, margin + kLanes, replay ? model.base_score : baseline);
  std::fill(prediction, prediction + kLanes, model.base_score);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const PreparedTree& tree = trees[t];
    const TreePlan* plan = plans[t].get();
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
      double output;
      if (plan) {
        sample_logit_tree(tree, plan->sample, s.goes_left.data(), l, model.scale[t], y[i], margin[l] - level,
                          s.phi.data() + l, kLanes, sample_key(options.seed, options.first_row + i, tree.index),
                          options.pairs, block.sampled.data() + b, block.mc_var.data() + b, block.stride,
                          s.logit_sample);
        output = tree.value[lane_leaf(tree, s.goes_left.data(), l)];
      } else if (skip[t]) {
        output = tree.value[lane_leaf(tree, s.goes_left.data(), l)];  // its shares are the pilot's
      } else {
        lane_left(tree, s.goes_left.data(), l, s.logit.left);
        output = add_logit_tree(tree, model.scale[t], y[i], margin[l] - level, s.logit.left.data(),
                                block.loss.data() + b, block.stride, s.logit);
      }
      margin[l] += replay ? model.scale[t] * output : model.scale[t] * (output - tree.expectation);
      prediction[l] += model.scale[t] * output;
    }
  }
  for (int l = 0; l < valid; ++l) out.prediction[row[l]] = prediction[l];
}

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

// kLanes rows through one tree whose plan is in memory: the group at
// position start of the block, in the order `order` of the block's rows (or
// in their own order when it is null; the per-leaf kernel takes them in
// their own order). level_position: the border positions of a symmetric
// tree's levels (LevelBins), or null.
void process_group(const PreparedTree& tree, const TreePlan& plan, double scale, const KernelSet& ks,
                   const Input& in, const EngineOptions& options, Block& block, std::int64_t start,
                   const std::int64_t* order, const int* level_position, const Outputs& out, Scratch& s) {
  std::int64_t row[kLanes];
  const int valid = group_rows(block, start, row, order);
  const int F = static_cast<int>(tree.features.size());
  double output[kLanes];
  if (plan.kernel == TreeKernel::symmetric) {
    // Every row takes its leaf's terms; only the branches at the levels are read.
    int leaf[kLanes];
    symmetric_leaves(tree, in, block, level_position, row, leaf);
    accumulate_leaves(tree, plan.symmetric, scale, options, in, block, start, row, valid, leaf, out);
    return;
  }
  s.goes_left.resize(static_cast<std::size_t>(tree.size));
  route_group(tree, in, row, s.goes_left.data());
  s.phi.assign(static_cast<std::size_t>(F) * kLanes, 0.0);
  s.t2.assign(static_cast<std::size_t>(F) * kLanes, 0.0);
  switch (plan.kernel) {
    case TreeKernel::symmetric:
    case TreeKernel::leaf:
    case TreeKernel::streamed_pairs:
      break;
    case TreeKernel::paths:
      run_program(ks, plan.path_view, s.goes_left.data(), s, s.phi.data());
      break;
    case TreeKernel::pairs:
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
      if (options.squared) sample_group(tree, plan, options, row, valid, s);
      break;
  }
  group_outputs(tree, s.goes_left.data(), valid, output);
  accumulate_group(tree, scale, options, in, block, row, valid, output, s.phi.data(), s.t2.data(),
                   plan.kernel == TreeKernel::sampled ? s.mc_var.data() : nullptr, out);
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
  std::vector<unsigned> masks(static_cast<std::size_t>(groups * tree.size));
  std::vector<double> phi(static_cast<std::size_t>(groups) * per_group), t2(phi.size());
  for_groups(pool, groups, [&](std::int64_t g, int part) {
    std::int64_t row[kLanes];
    group_rows(block, g * kLanes, row);
    unsigned* m = masks.data() + g * tree.size;
    route_group(tree, in, row, m);
    run_program(ks, plan.path_view, m, scratch[part], phi.data() + g * per_group);
  });

  // The pair program of the centred tree, as every plan is built.
  const PreparedTree centred = centred_tree(tree);
  ProgramSource source(centred, true);
  Program stretch;
  AlignedBuffer states;
  std::vector<unsigned char> state_bytes;
  std::int64_t doubles = 0, bytes = 0;
  int flags = kWalkStart;
  bool more = true;
  while (more) {
    more = source.next(stretch, stretch_nodes(tree, options));
    if (!more) flags |= kWalkEnd;
    const ProgramView view = program_view(stretch);
    if (flags & kWalkStart) {
      // Every stretch has the same grid, depth bound and features, so the
      // states keep their size (and place) from the first stretch on.
      doubles = (program_scratch_doubles(view) + 7) / 8 * 8;  // whole 64-byte lines per group
      bytes = (program_scratch_bytes(view) + 7) / 8 * 8;
      state_bytes.resize(static_cast<std::size_t>(groups * bytes));
    }
    double* base = states.reserve(static_cast<std::size_t>(groups * doubles));
    for_groups(pool, groups, [&](std::int64_t g, int) {
      ks.program(view, masks.data() + g * tree.size, base + g * doubles, state_bytes.data() + g * bytes, flags,
                 t2.data() + g * per_group);
    });
    flags = 0;
    between();  // no worker runs here: progress and interrupts
  }

  for_groups(pool, groups, [&](std::int64_t g, int) {
    std::int64_t row[kLanes];
    const int valid = group_rows(block, g * kLanes, row);
    double output[kLanes];
    group_outputs(tree, masks.data() + g * tree.size, valid, output);
    accumulate_group(tree, scale, options, in, block, row, valid, output, phi.data() + g * per_group,
                     t2.data() + g * per_group, nullptr, out);
  });
}

}  // namespace

namespace {

// storage filled with value when given, else own sized and filled.
double* in_place_or_own(double* storage, std::vector<double>& own, std::size_t size, double value) {
  if (storage) {
    std::fill(storage, storage + size, value);
    return storage;
  }
  own.assign(size, value);
  return own.data();
}

}  // namespace

int result_players(const Ensemble& model) { return model.player.empty() ? model.n_features : model.n_players; }

EngineResult run_ensemble(const Ensemble& model, const double* x, std::int64_t n, int x_cols,
                          const int* cols, const double* y, const EngineOptions& options,
                          const Progress& progress, const ResultStorage& storage) {
  const int p = model.n_features;
  const int trees = static_cast<int>(model.trees.size());
  if (p < 0) mivra::fail("The model's feature count must not be negative.");
  const bool grouped = !model.player.empty();
  const int P = result_players(model);  // result columns
  if (grouped) {
    if (static_cast<int>(model.player.size()) != p) mivra::internal("The players need one entry per feature.");
    if (P < 1 || P > p) mivra::internal("The number of players must be between 1 and the number of features.");
    for (int j = 0; j < p; ++j) {
      if (model.player[j] < 0 || model.player[j] >= P) mivra::internal("Feature %d belongs to no player.", j + 1);
    }
  }
  if (static_cast<int>(model.scale.size()) != trees) mivra::fail("The model needs one scale factor per tree.");
  if (!std::isfinite(model.base_score)) mivra::fail("The model's base score must be finite.");
  for (int t = 0; t < trees; ++t) {
    if (!std::isfinite(model.scale[t])) mivra::fail("Tree %d: the scale factor must be finite.", t + 1);
  }
  if (n < 0) mivra::fail("The data must have a non-negative row count.");
  for (int j = 0; j < p; ++j) {
    if (cols[j] < 0 || cols[j] >= x_cols) mivra::fail("Feature %d is read from column %d, outside the data.", j + 1, cols[j] + 1);
  }
  if (options.squared && n > 0 && y == nullptr) mivra::internal("The squared-error shares need a response.");
  if (options.threads < 1) mivra::refuse_option("`threads` must be at least 1.");
  if (options.block_rows < 1) mivra::refuse_option("The block size must be at least 1 row.");
  if (options.pairs < 1) mivra::refuse_option("`pairs` must be at least 1.");
  if (options.first_row < 0) mivra::refuse_option("The first row's index must not be negative.");
  if (options.total_rows >= 0 && options.total_rows < options.first_row + n) {
    mivra::refuse_option("The run's row count must cover the rows of this call.");
  }
  const std::int64_t plan_rows = options.total_rows >= 0 ? options.total_rows : n;
  const KernelSet ks = pick_kernels(options.isa);

  // The whole-model game is sampled when asked, or (automatic) beyond the
  // players whose 2^players tables stay cheap.
  const bool game_sampled = options.model_game && (options.method == Method::sampled ||
                                                   (options.method == Method::automatic && P > kExactGamePlayers));
  if (options.model_game) {
    if (!options.squared) mivra::refuse_option("The whole-model game needs a response.");
    if (!game_sampled && P > kMaxGamePlayers) {
      mivra::refuse_option("The whole-model game is computed exactly for up to %d players; this model has "
                           "%d. Group features to fewer players, or sample it (method = \"sampled\" or "
                           "\"auto\").",
                           kMaxGamePlayers, P);
    }
  }
  if (options.logit) {
    if (!options.squared) mivra::refuse_option("The log-loss shares need a response.");
    for (std::int64_t i = 0; i < n; ++i) {
      if (y[i] != 0.0 && y[i] != 1.0) mivra::fail("The log-loss needs a 0/1 response; row %lld has %g.",
                                                 static_cast<long long>(i + 1), y[i]);
    }
  }
  std::vector<PreparedTree> prepared;
  prepared.reserve(static_cast<std::size_t>(trees));
  std::vector<KernelChoice> choice;
  std::vector<std::vector<std::uint32_t>> embedding;
  // Logit models outside the whole-model game: each tree's log-loss game,
  // sampled where logit_sampled is set; under the symmetric rule over trees
  // every tree's value is sampled over orders of the trees.
  const bool logit_trees = options.logit && !options.model_game;
  const bool logit_symmetric = logit_trees && options.tree_rule == TreeRule::symmetric;
  std::vector<bool> logit_sampled;
  // A second run after a pilot: the trees the pilot computed exactly are
  // only routed, their shares being the pilot's exact part; the others are
  // chosen as in a whole run (with more pairs, exact may be cheaper again).
  // A tree exact at one pair stays exact at more, so this is the whole run.
  const bool kept_exact = storage.exact_start != nullptr;
  if (kept_exact) {
    if (static_cast<int>(options.resample.size()) != trees) mivra::internal("The pilot's kernels need one per tree.");
    if (options.model_game || logit_symmetric) mivra::internal("Only per-tree games recompute their sampled trees.");
  }
  std::vector<unsigned char> skip(static_cast<std::size_t>(trees), 0);
  for (int t = 0; t < trees && kept_exact; ++t) skip[t] = options.resample[t] != static_cast<int>(TreeKernel::sampled);
  for (int t = 0; t < trees; ++t) {
    prepared.push_back(prepare_tree(model.trees[t], t + 1, p, grouped ? model.player.data() : nullptr, P));
    prepared.back().index = t;
    if (skip[t]) {
      KernelChoice c;  // only routed: its shares are the pilot's
      c.kernel = static_cast<TreeKernel>(options.resample[t]);
      choice.push_back(c);
      if (logit_trees) logit_sampled.push_back(false);
      continue;
    }
    if (logit_trees) {
      KernelChoice c = choose_logit_kernel(prepared.back(), t + 1, options);
      logit_sampled.push_back(c.kernel == TreeKernel::sampled);
      if (logit_symmetric && !prepared.back().features.empty()) {
        // Every order of a pair meets the tree once, and the reference once more.
        c.kernel = TreeKernel::sampled;
        c.cost *= 2.0 * options.pairs + 1.0;
      }
      choice.push_back(c);
    } else if (game_sampled) {
      // Two walks of the tree per pair, as for sampled squares.
      KernelChoice c;
      if (!prepared.back().features.empty()) c.kernel = TreeKernel::sampled;
      c.cost = sampled_walk_cost(prepared.back().size, options.pairs);
      choice.push_back(c);
    } else if (options.model_game) {
      // Every subset of the tree's players, at each of its nodes, per row;
      // the game's own transforms are counted once per row below.
      KernelChoice c;
      c.cost = 0.5 * prepared.back().size * static_cast<double>(std::size_t(1) << prepared.back().features.size());
      choice.push_back(c);
      embedding.push_back(game_embedding(prepared.back()));
    } else {
      choice.push_back(choose_kernel(prepared.back(), t + 1, options, plan_rows));
    }
  }

  EngineResult result;
  const std::int64_t units = (n + kSumRows - 1) / kSumRows;
  if (options.squared) {
    result.unit_sum.assign(static_cast<std::size_t>(units * P), 0.0);
    result.unit_sumsq.assign(static_cast<std::size_t>(units * P), 0.0);
    result.unit_mc_var.assign(static_cast<std::size_t>(units * P), 0.0);
  }
  Outputs out;
  const std::size_t cells = static_cast<std::size_t>(n * P);
  if (options.row_loss) out.row_loss = in_place_or_own(storage.row_loss, result.row_loss, cells, 0.0);
  if (options.shap) out.shap = in_place_or_own(storage.shap, result.shap, cells, 0.0);
  out.prediction = in_place_or_own(storage.prediction, result.prediction, static_cast<std::size_t>(n), model.base_score);
  result.baseline = model.base_score;
  for (int t = 0; t < trees; ++t) {
    result.baseline += model.scale[t] * prepared[t].expectation;
    result.kernel_of_tree.push_back(static_cast<int>(choice[t].kernel));
    result.cost_of_tree.push_back(choice[t].cost);
  }
  result.mc_var.assign(static_cast<std::size_t>(P), 0.0);
  if (n == 0 || options.dry_run) {
    result.loss_sum.assign(static_cast<std::size_t>(P), 0.0);
    result.loss_sumsq.assign(static_cast<std::size_t>(P), 0.0);
    return result;
  }

  // Blocks of whole lane groups; plans are kept between blocks while they
  // fit in the memory budget, else rebuilt for every block.
  const std::int64_t block_rows = std::max<std::int64_t>(kLanes, (options.block_rows + kLanes - 1) / kLanes * kLanes);
  const std::int64_t blocks = (n + block_rows - 1) / block_rows;
  std::vector<std::unique_ptr<TreePlan>> kept(static_cast<std::size_t>(trees));
  std::int64_t kept_bytes = 0;
  // Work in the cost model's estimated nanoseconds on one thread, so that the
  // progress report's total is the estimated time of the call.
  double total_work = 0.0;
  for (const KernelChoice& c : choice) total_work += (c.cost + 1.0) * static_cast<double>(n);
  const double game_row_cost =
      options.model_game && !game_sampled ? 2.0 * P * static_cast<double>(std::size_t(1) << P) : 0.0;
  std::unique_ptr<GameSampling> sampling;
  if (game_sampled) {
    sampling = std::make_unique<GameSampling>();
    sampling->baseline = result.baseline;
    for (const PreparedTree& tree : prepared) {
      sampling->plans.push_back(make_tree_plan(tree, TreeKernel::sampled));
      std::vector<int> local_of(static_cast<std::size_t>(P), -1);
      for (std::size_t k = 0; k < tree.features.size(); ++k) local_of[tree.features[k]] = static_cast<int>(k);
      sampling->local_of.push_back(std::move(local_of));
    }
  }
  total_work += game_row_cost * static_cast<double>(n);
  // The sampler's plans (TreeSHAP's path program and the walk) of the logit
  // trees whose games are sampled.
  std::vector<std::unique_ptr<TreePlan>> logit_plans(static_cast<std::size_t>(logit_trees ? trees : 0));
  for (int t = 0; t < trees && logit_trees; ++t) {
    if (logit_sampled[t]) logit_plans[t] = make_tree_plan(prepared[t], TreeKernel::sampled);
  }
  double done_work = 0.0;
  auto report = [&] {
    if (progress) progress(static_cast<std::int64_t>(done_work), static_cast<std::int64_t>(total_work));
  };

  // Monte Carlo variances are kept only when some game is sampled.
  bool any_sampled = logit_trees || game_sampled;
  for (const KernelChoice& c : choice) any_sampled = any_sampled || c.kernel == TreeKernel::sampled;
  // Per-tree sampled games keep their shares apart until a block's end; a
  // pilot keeps the rest, the exact part, where the caller gives storage.
  bool tree_sampled = false;
  for (const KernelChoice& c : choice) {
    tree_sampled = tree_sampled || (!options.model_game && !logit_symmetric && c.kernel == TreeKernel::sampled);
  }
  double* exact_out = options.keep_exact && tree_sampled && storage.exact_part ? storage.exact_part() : nullptr;
  std::vector<unsigned char> per_leaf(static_cast<std::size_t>(trees), 0);
  for (int t = 0; t < trees; ++t) per_leaf[t] = choice[t].kernel == TreeKernel::symmetric;
  const LevelBins level_bins = make_level_bins(model, prepared, per_leaf);
  const int threads = static_cast<int>(std::min<std::int64_t>(options.threads, (std::min(n, block_rows) + kLanes - 1) / kLanes));
  WorkerPool pool(threads);
  std::vector<Scratch> scratch(static_cast<std::size_t>(pool.size()));
  Block block;
  const Input in{x, n, cols, model.rule};
  // A group's predictions: every tree walked root to leaf, for each row.
  std::uint64_t predict_steps = 0;
  for (const PreparedTree& tree : prepared) predict_steps += kLanes * (static_cast<std::uint64_t>(tree.depth) + 1);
  report();
  if (!options.squared && !options.shap) {
    // Predictions only: every row through every tree, in the order the
    // decompositions add them up.
    for (std::int64_t bi = 0; bi < blocks; ++bi) {
      block.first = bi * block_rows;
      block.rows = std::min(block_rows, n - block.first);
      for_groups(pool, (block.rows + kLanes - 1) / kLanes, [&](std::int64_t g, int) {
        predict_group(prepared, model.scale, in, block, g * kLanes, out.prediction);
      }, predict_steps);
      done_work = total_work * static_cast<double>(block.first + block.rows) / static_cast<double>(n);
      report();
    }
    result.loss_sum.assign(static_cast<std::size_t>(P), 0.0);
    result.loss_sumsq.assign(static_cast<std::size_t>(P), 0.0);
    return result;
  }
  for (std::int64_t bi = 0; bi < blocks; ++bi) {
    block.first = bi * block_rows;
    block.rows = std::min(block_rows, n - block.first);
    const std::int64_t groups = (block.rows + kLanes - 1) / kLanes;
    if (level_bins.any) bin_block(level_bins, model, x, n, cols, block.first, block.rows, block.bins, block.bin_col);
    if (options.squared) {
      block.residual.resize(static_cast<std::size_t>(block.rows));
      if (symmetric_rule(options)) {
        // Every tree's residual needs the whole prediction first.
        for_groups(pool, groups, [&](std::int64_t g, int) {
          predict_group(prepared, model.scale, in, block, g * kLanes, out.prediction);
        }, predict_steps);
        for (std::int64_t r = 0; r < block.rows; ++r) {
          block.residual[r] = y[block.first + r] - 0.5 * (out.prediction[block.first + r] + result.baseline);
        }
      } else {
        // The centred trees start from the model's expectation; replayed
        // trees from the base score.
        const double start = options.tree_rule == TreeRule::replay ? model.base_score : result.baseline;
        for (std::int64_t r = 0; r < block.rows; ++r) block.residual[r] = y[block.first + r] - start;
      }
      block.stride = block.rows + 8;
      block.loss.assign(static_cast<std::size_t>(block.stride * P), 0.0);
      if (kept_exact) {
        for (int f = 0; f < P; ++f) {
          const double* from = storage.exact_start + n * f + block.first;
          std::copy(from, from + block.rows, block.loss.data() + block.stride * f);
        }
      }
      if (any_sampled) block.mc_var.assign(static_cast<std::size_t>(block.stride * P), 0.0);
      if (tree_sampled) block.sampled.assign(static_cast<std::size_t>(block.stride * P), 0.0);
    }
    if (logit_trees) {
      for_groups(pool, groups, [&](std::int64_t g, int part) {
        if (logit_symmetric) {
          symmetric_logit_group(prepared, logit_plans, model, options, P, result.baseline, ks, in, y, block,
                                g * kLanes, out, scratch[part]);
        } else {
          logit_group(prepared, logit_plans, model, options, result.baseline, skip, ks, in, y, block,
                      g * kLanes, out, scratch[part]);
        }
      });
      done_work = std::min(total_work, done_work + (total_work / static_cast<double>(n)) * static_cast<double>(block.rows));
      report();
    } else if (options.model_game) {
      for_groups(pool, groups, [&](std::int64_t g, int part) {
        game_group(prepared, embedding, sampling.get(), model, options, P, ks, in, y, block, g * kLanes, out,
                   scratch[part]);
      });
      done_work = std::min(total_work, done_work + (total_work / static_cast<double>(n)) * static_cast<double>(block.rows));
      report();
    }
    // The last plan not kept lends its storage to the next one built.
    std::unique_ptr<TreePlan> own;
    std::vector<std::int64_t> row_order, order_count, row_leaf;
    for (int t = 0; t < trees && !options.model_game && !logit_trees; ++t) {
      if (skip[t]) {
        for_groups(pool, groups, [&](std::int64_t g, int) {
          advance_group(prepared[t], model.scale[t], options, in, block, g * kLanes, out);
        });
        done_work += (choice[t].cost + 1.0) * static_cast<double>(block.rows);
        report();
        continue;
      }
      const TreePlan* plan = kept[t].get();
      if (!plan) {
        const bool keep = blocks > 1 && kept_bytes + choice[t].bytes <= options.memory_budget;
        // The games are those of the centred trees; their TreeSHAP values
        // are the trees' own, and the same whether squares are asked or not.
        own = make_tree_plan(centred_tree(prepared[t]), choice[t].kernel, keep ? nullptr : std::move(own));
        plan = own.get();
        if (keep) {
          kept_bytes += choice[t].bytes;
          kept[t] = std::move(own);
        }
      }
      if (plan->kernel == TreeKernel::streamed_pairs) {
        process_streamed(prepared[t], *plan, model.scale[t], ks, in, options, block, groups, out, scratch, pool,
                         report);
      } else {
        // The subset kernel skips the tables that no row of a pass reads;
        // rows that reach nearby leaves leave the same splits and share
        // more of them. A row's results do not depend on its group.
        const std::int64_t* order = nullptr;
        if (plan->kernel == TreeKernel::subsets) {
          leaf_order(prepared[t], in, block, row_order, order_count, row_leaf);
          order = row_order.data();
        }
        for_groups(pool, groups, [&](std::int64_t g, int part) {
          process_group(prepared[t], *plan, model.scale[t], ks, in, options, block, g * kLanes, order,
                        per_leaf[t] && level_bins.any ? level_bins.position[t].data() : nullptr, out,
                        scratch[part]);
        }, static_cast<std::uint64_t>(choice[t].cost + 1.0) * kLanes);
      }
      done_work += (choice[t].cost + 1.0) * static_cast<double>(block.rows);
      report();
    }
    if (!options.squared) continue;
    for (int f = 0; f < P && tree_sampled; ++f) {
      double* col = block.loss.data() + block.stride * f;
      if (exact_out) std::copy(col, col + block.rows, exact_out + n * f + block.first);
      const double* shares = block.sampled.data() + block.stride * f;
      for (std::int64_t r = 0; r < block.rows; ++r) col[r] += shares[r];
    }
    for (int f = 0; f < P; ++f) {
      const double* col = block.loss.data() + block.stride * f;
      for (std::int64_t r = 0; r < block.rows; ++r) {
        const std::int64_t at = (block.first + r) / kSumRows + units * f;
        result.unit_sum[at] += col[r];
        result.unit_sumsq[at] += col[r] * col[r];
      }
      if (any_sampled) {
        const double* var = block.mc_var.data() + block.stride * f;
        for (std::int64_t r = 0; r < block.rows; ++r) result.unit_mc_var[(block.first + r) / kSumRows + units * f] += var[r];
      }
      if (options.row_loss) std::copy(col, col + block.rows, out.row_loss + n * f + block.first);
    }
  }
  result.loss_sum.assign(static_cast<std::size_t>(P), 0.0);
  result.loss_sumsq.assign(static_cast<std::size_t>(P), 0.0);
  for (int f = 0; f < P && options.squared; ++f) {
    for (std::int64_t u = 0; u < units; ++u) {
      result.loss_sum[f] += result.unit_sum[u + units * f];
      result.loss_sumsq[f] += result.unit_sumsq[u + units * f];
      result.mc_var[f] += result.unit_mc_var[u + units * f];
    }
  }
  return result;
}

}  // namespace mivra_ensemble
