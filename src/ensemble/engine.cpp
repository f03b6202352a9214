#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "common/fail.h"
#include "ensemble/aligned_buffer.h"
#include "ensemble/ensemble.h"
#include "ensemble/kernels.h"
#include "ensemble/logit_game.h"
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
      if (!avx2.program) mivra::fail("This machine or build has no AVX2 kernels.");
      return avx2;
    case Isa::avx512:
      if (!avx512.program) mivra::fail("This machine or build has no AVX-512 kernels.");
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

// Per-worker storage, grown to the largest tree and reused.
struct Scratch {
  AlignedBuffer program, arena;
  std::vector<unsigned char> bytes;
  std::vector<unsigned> goes_left;
  std::vector<double> phi, t2, mc_var;
  SampleScratch sample;
  GameScratch game;
  LogitScratch logit;
  GameSample game_sample;
};

// Running state of the rows of one block.
struct Block {
  std::int64_t first = 0, rows = 0;
  std::vector<double> residual;  // y minus the prediction so far
  std::vector<double> loss;      // rows x players, column-major
  std::vector<double> mc_var;    // rows x players, column-major, when trees are sampled
};

bool symmetric_rule(const EngineOptions& options) {
  return options.squared && options.tree_rule == TreeRule::symmetric;
}

// Runs job(g, part) for every group g, each part of the pool taking one
// contiguous run of groups: a row's arithmetic is the same whichever part
// runs it, so results do not depend on the thread count.
void for_groups(WorkerPool& pool, std::int64_t groups, const std::function<void(std::int64_t, int)>& job) {
  const int parts = pool.size();
  pool.run([&](int part) {
    for (std::int64_t g = groups * part / parts; g < groups * (part + 1) / parts; ++g) job(g, part);
  });
}

void run_program(const KernelSet& ks, const ProgramView& view, const unsigned* goes_left, Scratch& s, double* out) {
  double* scratch = s.program.reserve(static_cast<std::size_t>(program_scratch_doubles(view)));
  s.bytes.resize(static_cast<std::size_t>(program_scratch_bytes(view)));
  ks.program(view, goes_left, scratch, s.bytes.data(), kWalkStart | kWalkEnd, out);
}

// Rows of the group that starts at row start of the block; spare lanes of
// the last group repeat its last row.
int group_rows(const Block& block, std::int64_t start, std::int64_t* row) {
  const int valid = static_cast<int>(std::min<std::int64_t>(kLanes, block.rows - start));
  for (int l = 0; l < kLanes; ++l) row[l] = block.first + start + std::min(l, valid - 1);
  return valid;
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

// Adds one tree's terms for the group's rows to the results and moves the
// residuals on by the tree's predictions.
void accumulate_group(const PreparedTree& tree, double scale, const EngineOptions& options, const Input& in,
                      Block& block, std::int64_t start, const std::int64_t* row, int valid, const unsigned* masks,
                      const double* phi, const double* t2, const double* mc_var, EngineResult& result) {
  const int F = static_cast<int>(tree.features.size());
  const std::int64_t n = in.n;
  const bool symmetric = symmetric_rule(options);
  for (int l = 0; l < valid; ++l) {
    const std::int64_t i = row[l];
    const std::int64_t b = start + l;
    int u = 0;
    while (tree.left[u] >= 0) u = (masks[u] >> l) & 1 ? tree.left[u] : tree.right[u];
    const double prediction = tree.value[u];
    // The residual the tree meets; under the symmetric rule block.residual
    // holds y - (F(x) + E F) / 2. There is none without a response.
    double r = 0.0;
    if (options.squared) r = block.residual[b] + (symmetric ? 0.5 * scale * (prediction + tree.expectation) : 0.0);
    for (int k = 0; k < F; ++k) {
      const int f = tree.features[k];
      const double value = phi[k * kLanes + l];
      if (options.shap) result.shap[i + n * f] += scale * value;
      if (options.squared) {
        block.loss[b + block.rows * f] += scale * scale * t2[k * kLanes + l] - (2.0 * scale) * r * value;
        if (mc_var) block.mc_var[b + block.rows * f] += scale * scale * scale * scale * mc_var[k * kLanes + l];
      }
    }
    if (symmetric) continue;  // the predictions were made before the first tree
    result.prediction[i] += scale * prediction;
    if (options.squared) block.residual[b] -= scale * prediction;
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
      int u = 0;
      while (tree.left[u] >= 0) {
        const double v = in.x[i + in.n * static_cast<std::int64_t>(in.cols[tree.feature[u]])];
        u = node_goes_left(tree, u, v, in.rule) ? tree.left[u] : tree.right[u];
      }
      out[i] += scale[t] * tree.value[u];
    }
  }
}

// Sampled squares of the group's rows: T2_k = Shapley_k[(v - c)^2] + 2 c phi_k
// with c the midpoint of the tree's expectation and the row's prediction.
void sample_group(const PreparedTree& tree, const TreePlan& plan, const EngineOptions& options,
                  const std::int64_t* row, int valid, Scratch& s) {
  const int F = static_cast<int>(tree.features.size());
  s.mc_var.assign(static_cast<std::size_t>(F) * kLanes, 0.0);
  for (int l = 0; l < valid; ++l) {
    int u = 0;
    while (tree.left[u] >= 0) u = (s.goes_left[u] >> l) & 1 ? tree.left[u] : tree.right[u];
    const double c = 0.5 * (tree.expectation + tree.value[u]);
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
  std::vector<SamplePlan> plans;
  std::vector<std::vector<int>> local_of;  // per tree: local index of each player, or -1
  double baseline = 0.0;
};

void game_group(const std::vector<PreparedTree>& trees, const std::vector<std::vector<std::uint32_t>>& embedding,
                const GameSampling* sampling, const Ensemble& model, const EngineOptions& options, int players,
                const Input& in, const double* y, Block& block, std::int64_t start, EngineResult& result,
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
      route_row(tree, in, i, s.game.left);
      if (sampling) {
        int u = 0;
        while (tree.left[u] >= 0) u = s.game.left[u] ? tree.left[u] : tree.right[u];
        prediction += model.scale[t] * tree.value[u];
        add_tree_to_sampled_game(tree, sampling->plans[t], sampling->local_of[t], model.scale[t], s.game.left.data(),
                                 s.game_sample);
      } else {
        add_tree_to_game(tree, embedding[t], model.scale[t], s.game.left.data(), s.game);
      }
    }
    if (sampling) {
      result.prediction[i] = prediction;
      finish_sampled_game(players, y[i], sampling->baseline, block.loss.data() + b, block.mc_var.data() + b,
                          block.rows, s.game_sample);
    } else {
      finish_game(players, y[i], &result.prediction[i], block.loss.data() + b, block.rows, s.game);
    }
  }
}

// kLanes rows of a logit model: every tree's log-loss game in order, on top
// of the running margin; the row's prediction ends as its margin.
void logit_group(const std::vector<PreparedTree>& trees, const Ensemble& model, const Input& in, const double* y,
                 Block& block, std::int64_t start, EngineResult& result, Scratch& s) {
  const std::int64_t end = std::min(block.rows, start + kLanes);
  for (std::int64_t b = start; b < end; ++b) {
    const std::int64_t i = block.first + b;
    double margin = model.base_score;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const PreparedTree& tree = trees[t];
      route_row(tree, in, i, s.logit.left);
      const double output = add_logit_tree(tree, model.scale[t], y[i], margin, s.logit.left.data(),
                                           block.loss.data() + b, block.rows, s.logit);
      margin += model.scale[t] * output;
    }
    result.prediction[i] = margin;
  }
}

// kLanes rows through one tree whose plan is in memory.
void process_group(const PreparedTree& tree, const TreePlan& plan, double scale, const KernelSet& ks,
                   const Input& in, const EngineOptions& options, Block& block, std::int64_t start,
                   EngineResult& result, Scratch& s) {
  std::int64_t row[kLanes];
  const int valid = group_rows(block, start, row);
  s.goes_left.resize(static_cast<std::size_t>(tree.size));
  route_group(tree, in, row, s.goes_left.data());
  const int F = static_cast<int>(tree.features.size());
  s.phi.assign(static_cast<std::size_t>(F) * kLanes, 0.0);
  s.t2.assign(static_cast<std::size_t>(F) * kLanes, 0.0);
  switch (plan.kernel) {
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
      double* arena = s.arena.reserve(static_cast<std::size_t>(plan.subsets.arena) * kSubsetLanes);
      ks.subsets(plan.subset_view, s.goes_left.data(), arena, s.phi.data(), options.squared ? s.t2.data() : nullptr);
      break;
    }
    case TreeKernel::sampled:
      run_program(ks, plan.path_view, s.goes_left.data(), s, s.phi.data());
      if (options.squared) sample_group(tree, plan, options, row, valid, s);
      break;
  }
  accumulate_group(tree, scale, options, in, block, start, row, valid, s.goes_left.data(), s.phi.data(),
                   s.t2.data(), plan.kernel == TreeKernel::sampled ? s.mc_var.data() : nullptr, result);
}

// All groups of a block through a tree whose pair program is too large to
// keep: every group keeps its own walk state while the program is written
// and run stretch by stretch.
void process_streamed(const PreparedTree& tree, const TreePlan& plan, double scale, const KernelSet& ks,
                      const Input& in, const EngineOptions& options, Block& block, std::int64_t groups,
                      EngineResult& result, std::vector<Scratch>& scratch, WorkerPool& pool,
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

  ProgramSource source(tree, true);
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
    accumulate_group(tree, scale, options, in, block, g * kLanes, row, valid, masks.data() + g * tree.size,
                     phi.data() + g * per_group, t2.data() + g * per_group, nullptr, result);
  });
}

}  // namespace

EngineResult run_ensemble(const Ensemble& model, const double* x, std::int64_t n, int x_cols,
                          const int* cols, const double* y, const EngineOptions& options,
                          const Progress& progress) {
  const int p = model.n_features;
  const int trees = static_cast<int>(model.trees.size());
  if (p < 0) mivra::fail("The model's feature count must not be negative.");
  const bool grouped = !model.player.empty();
  const int P = grouped ? model.n_players : p;  // result columns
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
  if (options.threads < 1) mivra::fail("`threads` must be at least 1.");
  if (options.block_rows < 1) mivra::fail("The block size must be at least 1 row.");
  if (options.pairs < 1) mivra::fail("`pairs` must be at least 1.");
  if (options.first_row < 0) mivra::fail("The first row's index must not be negative.");
  const KernelSet ks = pick_kernels(options.isa);

  // The whole-model game is sampled when asked, or (automatic) beyond the
  // players whose 2^players tables stay cheap.
  const bool game_sampled = options.model_game && (options.method == Method::sampled ||
                                                   (options.method == Method::automatic && P > kExactGamePlayers));
  if (options.model_game) {
    if (!options.squared) mivra::fail("The whole-model game needs a response.");
    if (!game_sampled && P > kMaxGamePlayers) {
      mivra::fail("The whole-model game is computed exactly for up to %d players; this model has %d. Group "
                  "features to fewer players, or sample it (method = \"sampled\" or \"auto\").",
                  kMaxGamePlayers, P);
    }
  }
  if (options.logit) {
    if (!options.squared) mivra::fail("The log-loss shares need a response.");
    if (options.model_game) mivra::fail("The whole-model game is not available for logit models.");
    if (options.tree_rule != TreeRule::sequential) mivra::fail("Logit models take the sequential rule over trees.");
    if (options.method == Method::sampled) mivra::fail("The log-loss shares of logit models are computed exactly only.");
    for (std::int64_t i = 0; i < n; ++i) {
      if (y[i] != 0.0 && y[i] != 1.0) mivra::fail("The log-loss needs a 0/1 response; row %lld has %g.",
                                                 static_cast<long long>(i + 1), y[i]);
    }
  }
  std::vector<PreparedTree> prepared;
  prepared.reserve(static_cast<std::size_t>(trees));
  std::vector<KernelChoice> choice;
  std::vector<std::vector<std::uint32_t>> embedding;
  for (int t = 0; t < trees; ++t) {
    prepared.push_back(prepare_tree(model.trees[t], t + 1, p, grouped ? model.player.data() : nullptr, P));
    prepared.back().index = t;
    if (options.logit) {
      const int F = static_cast<int>(prepared.back().features.size());
      if (F > kMaxLogitTreePlayers) {
        mivra::fail("Tree %d splits on %d distinct features (or groups); the log-loss shares of a logit model are "
                    "computed exactly for trees over at most %d. Group features to fewer players.",
                    t + 1, F, kMaxLogitTreePlayers);
      }
      // The subset tables at every node, then the Shapley sums over them.
      KernelChoice c;
      if (F > 0) c.kernel = TreeKernel::subsets;
      const double subsets = static_cast<double>(std::size_t(1) << F);
      c.cost = 0.5 * prepared.back().size * subsets + (F + 1) * subsets;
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
      choice.push_back(choose_kernel(prepared.back(), t + 1, options, n));
    }
  }

  EngineResult result;
  const std::int64_t units = (n + kSumRows - 1) / kSumRows;
  if (options.squared) {
    result.unit_sum.assign(static_cast<std::size_t>(units * P), 0.0);
    result.unit_sumsq.assign(static_cast<std::size_t>(units * P), 0.0);
    result.unit_mc_var.assign(static_cast<std::size_t>(units * P), 0.0);
  }
  if (options.row_loss) result.row_loss.assign(static_cast<std::size_t>(n * P), 0.0);
  if (options.shap) result.shap.assign(static_cast<std::size_t>(n * P), 0.0);
  result.prediction.assign(static_cast<std::size_t>(n), model.base_score);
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
      sampling->plans.push_back(make_sample_plan(tree));
      std::vector<int> local_of(static_cast<std::size_t>(P), -1);
      for (std::size_t k = 0; k < tree.features.size(); ++k) local_of[tree.features[k]] = static_cast<int>(k);
      sampling->local_of.push_back(std::move(local_of));
    }
  }
  total_work += game_row_cost * static_cast<double>(n);
  double done_work = 0.0;
  auto report = [&] {
    if (progress) progress(static_cast<std::int64_t>(done_work), static_cast<std::int64_t>(total_work));
  };

  const int threads = static_cast<int>(std::min<std::int64_t>(options.threads, (std::min(n, block_rows) + kLanes - 1) / kLanes));
  WorkerPool pool(threads);
  std::vector<Scratch> scratch(static_cast<std::size_t>(pool.size()));
  Block block;
  const Input in{x, n, cols, model.rule};
  report();
  for (std::int64_t bi = 0; bi < blocks; ++bi) {
    block.first = bi * block_rows;
    block.rows = std::min(block_rows, n - block.first);
    const std::int64_t groups = (block.rows + kLanes - 1) / kLanes;
    if (options.squared) {
      block.residual.resize(static_cast<std::size_t>(block.rows));
      if (symmetric_rule(options)) {
        // Every tree's residual needs the whole prediction first.
        for_groups(pool, groups, [&](std::int64_t g, int) {
          predict_group(prepared, model.scale, in, block, g * kLanes, result.prediction.data());
        });
        for (std::int64_t r = 0; r < block.rows; ++r) {
          block.residual[r] = y[block.first + r] - 0.5 * (result.prediction[block.first + r] + result.baseline);
        }
      } else {
        for (std::int64_t r = 0; r < block.rows; ++r) block.residual[r] = y[block.first + r] - model.base_score;
      }
      block.loss.assign(static_cast<std::size_t>(block.rows * P), 0.0);
      block.mc_var.assign(static_cast<std::size_t>(block.rows * P), 0.0);
    }
    if (options.logit) {
      for_groups(pool, groups, [&](std::int64_t g, int part) {
        logit_group(prepared, model, in, y, block, g * kLanes, result, scratch[part]);
      });
      done_work = std::min(total_work, done_work + (total_work / static_cast<double>(n)) * static_cast<double>(block.rows));
      report();
    } else if (options.model_game) {
      for_groups(pool, groups, [&](std::int64_t g, int part) {
        game_group(prepared, embedding, sampling.get(), model, options, P, in, y, block, g * kLanes, result,
                   scratch[part]);
      });
      done_work = std::min(total_work, done_work + (total_work / static_cast<double>(n)) * static_cast<double>(block.rows));
      report();
    }
    // The last plan not kept lends its storage to the next one built.
    std::unique_ptr<TreePlan> own;
    for (int t = 0; t < trees && !options.model_game && !options.logit; ++t) {
      const TreePlan* plan = kept[t].get();
      if (!plan) {
        const bool keep = blocks > 1 && kept_bytes + choice[t].bytes <= options.memory_budget;
        own = make_tree_plan(prepared[t], choice[t].kernel, keep ? nullptr : std::move(own));
        plan = own.get();
        if (keep) {
          kept_bytes += choice[t].bytes;
          kept[t] = std::move(own);
        }
      }
      if (plan->kernel == TreeKernel::streamed_pairs) {
        process_streamed(prepared[t], *plan, model.scale[t], ks, in, options, block, groups, result, scratch, pool,
                         report);
      } else {
        for_groups(pool, groups, [&](std::int64_t g, int part) {
          process_group(prepared[t], *plan, model.scale[t], ks, in, options, block, g * kLanes, result,
                        scratch[part]);
        });
      }
      done_work += (choice[t].cost + 1.0) * static_cast<double>(block.rows);
      report();
    }
    if (!options.squared) continue;
    for (int f = 0; f < P; ++f) {
      const double* col = block.loss.data() + block.rows * f;
      const double* var = block.mc_var.data() + block.rows * f;
      for (std::int64_t r = 0; r < block.rows; ++r) {
        const std::int64_t at = (block.first + r) / kSumRows + units * f;
        result.unit_sum[at] += col[r];
        result.unit_sumsq[at] += col[r] * col[r];
        result.unit_mc_var[at] += var[r];
      }
      if (options.row_loss) std::copy(col, col + block.rows, result.row_loss.begin() + n * f + block.first);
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
