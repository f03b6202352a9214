// The engine's driver: checks the call, chooses each tree's kernel, then
// takes the rows block by block through the job the options ask for
// (predictions, the squared error's tree games, the SHAP interaction
// values, the whole-model game or the log-loss games), on the worker
// threads, reporting progress between steps, and sums the rows' shares in
// units of kSumRows rows.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "common/fail.h"
#include "common/interrupt.h"
#include "ensemble/engine_block.h"
#include "ensemble/ensemble.h"
#include "ensemble/interaction_games.h"
#include "ensemble/kernels.h"
#include "ensemble/level_bins.h"
#include "ensemble/logit_rows.h"
#include "ensemble/model_game_rows.h"
#include "ensemble/multinomial_rows.h"
#include "ensemble/row_routing.h"
#include "ensemble/shap_interactions.h"
#include "ensemble/subset_plan.h"
#include "ensemble/tree_games.h"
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

// storage filled with value when given, else own sized and filled.
// The job the options ask of a call; each has its own driver of a block's
// rows.
enum class Job {
  predictions,     // neither shares nor TreeSHAP: every row through every tree
  tree_games,      // TreeSHAP and the squared error's games tree by tree (tree_games.h)
  shap_interactions,  // TreeSHAP interaction values tree by tree (shap_interactions.h)
  model_game,      // the whole-model game of the squared error or log-loss (model_game_rows.h)
  logit_in_order,  // the log-loss games of the centred trees in order (logit_rows.h)
  logit_orders,    // the log-loss games over sampled orders of the trees (logit_rows.h)
  multinomial,     // the multinomial log-loss games of the boosting rounds in order (multinomial_rows.h)
};

Job job_of(const EngineOptions& options) {
  if (!options.squared && !options.shap) return Job::predictions;
  if (options.interactions && !options.squared) return Job::shap_interactions;
  if (options.model_game) return Job::model_game;
  if (options.multinomial) return Job::multinomial;
  if (options.logit) return options.tree_rule == TreeRule::symmetric ? Job::logit_orders : Job::logit_in_order;
  return Job::tree_games;
}

// Whether two trees have the same nodes, splits and covers (their leaf
// values may differ).
bool same_structure(const TreeNodes& a, const TreeNodes& b) {
  return a.children_left == b.children_left && a.children_right == b.children_right && a.feature == b.feature &&
         a.threshold == b.threshold && a.cover == b.cover && a.default_left == b.default_left &&
         a.category_offset == b.category_offset && a.category_bits == b.category_bits &&
         a.oblivious_depth == b.oblivious_depth;
}

// Fails unless every row's response is a class code 0..K-1, as the log-loss
// of K classes (`loss` names which) reads it.
void check_class_codes(const double* y, std::int64_t n, int K, const char* loss) {
  for (std::int64_t i = 0; i < n; ++i) {
    if (!(y[i] >= 0.0 && y[i] < K && y[i] == std::floor(y[i]))) {
      mivra::fail("The %s log-loss needs class codes 0..%d; row %lld has %g.", loss, K - 1,
                  static_cast<long long>(i + 1), y[i]);
    }
  }
}

// Interaction shares are built from exact games: refuses the games that
// are sampled, and trees too wide for a table when tables are asked for.
void check_interactions(const std::vector<PreparedTree>& prepared, const std::vector<KernelChoice>& choice, Job job,
                        bool game_sampled, Kernel kernel) {
  if (job == Job::logit_orders) {
    mivra::refuse_unsupported("Interaction shares of the log-loss are not built for the symmetric rule over "
                              "trees (its games are sampled over orders of the trees); use trees = "
                              "\"sequential\" or game = \"model\".");
  }
  for (const PreparedTree& tree : prepared) {
    if (job != Job::tree_games || kernel != Kernel::subsets) break;
    const int F = static_cast<int>(tree.features.size());
    if (F > kMaxInteractionTreePlayers) {
      mivra::refuse_unsupported("Interaction shares from subset tables (kernel = \"subsets\") take trees of up "
                                "to %d players; tree %d splits on %d. Use kernel = \"auto\" or \"pairs\" (the "
                                "programs take trees of any width), or group features (`groups`).",
                                kMaxInteractionTreePlayers, tree.index + 1, F);
    }
  }
  int sampled = game_sampled ? 1 : 0;
  for (const KernelChoice& c : choice) sampled += c.kernel == TreeKernel::sampled;
  if (sampled > 0) {
    mivra::refuse_unsupported("Interactions need exact trees; %s sampled. Use method = \"exact\" or groups "
                              "(`groups`) to fewer players.",
                              game_sampled ? "the whole-model game is" : "some trees are");
  }
}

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
  // Outputs: one, or one per class with every tree adding to its class's.
  const int K = model.n_classes;
  if (K < 1) mivra::fail("The model's number of outputs must be at least 1.");
  if (K > 1 || !model.tree_class.empty()) {
    if (static_cast<int>(model.tree_class.size()) != trees) mivra::fail("The model needs one class per tree.");
    for (int t = 0; t < trees; ++t) {
      if (model.tree_class[t] < 0 || model.tree_class[t] >= K) {
        mivra::fail("Tree %d: its class must lie in 0..%d.", t + 1, K - 1);
      }
    }
  }
  if (K > 1) {
    if (static_cast<int>(model.class_base.size()) != K) mivra::fail("The model needs one base score per class.");
    for (const double b : model.class_base) {
      if (!std::isfinite(b)) mivra::fail("The model's base scores must be finite.");
    }
    // A logit model of K outputs is K one-against-the-rest models, each
    // output's trees playing in order on y == its class.
    if (options.model_game || (options.logit && options.tree_rule == TreeRule::symmetric)) {
      mivra::refuse_option("The whole-model game and the log-loss games over orders of the trees take models "
                           "of one output only.");
    }
  }
  const int* tree_class = K > 1 ? model.tree_class.data() : nullptr;
  auto class_of = [&](int t) { return K > 1 ? model.tree_class[t] : 0; };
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
  // Interaction shares need every game exact: "auto" then chooses among
  // the exact kernels only (and refuses what no table holds).
  EngineOptions kernel_options = options;
  if (options.interactions && options.squared && options.method == Method::automatic) {
    kernel_options.method = Method::exact;
  }
  const Method method = kernel_options.method;
  const bool game_sampled = options.model_game && (method == Method::sampled ||
                                                   (method == Method::automatic && P > kExactGamePlayers));
  if (options.model_game) {
    if (!options.squared) mivra::refuse_option("The whole-model game needs a response.");
    if (!game_sampled && P > kMaxGamePlayers && options.interactions) {
      mivra::refuse_unsupported("Interaction shares of the whole-model game are computed exactly for up to %d "
                                "players; this model has %d. Group features (`groups`) to fewer players.",
                                kMaxGamePlayers, P);
    }
    if (!game_sampled && P > kMaxGamePlayers) {
      mivra::refuse_option("The whole-model game is computed exactly for up to %d players; this model has "
                           "%d. Group features to fewer players, or sample it (method = \"sampled\" or "
                           "\"auto\").",
                           kMaxGamePlayers, P);
    }
  }
  if (options.logit) {
    if (!options.squared) mivra::refuse_option("The log-loss shares need a response.");
    for (std::int64_t i = 0; i < n && K == 1; ++i) {
      if (y[i] != 0.0 && y[i] != 1.0) mivra::fail("The log-loss needs a 0/1 response; row %lld has %g.",
                                                 static_cast<long long>(i + 1), y[i]);
    }
    if (K > 1) check_class_codes(y, n, K, "one-against-the-rest");
  }
  if (options.multinomial) {
    if (!options.squared) mivra::refuse_option("The log-loss shares need a response.");
    if (options.model_game || options.tree_rule != TreeRule::sequential) {
      mivra::refuse_option("The multinomial log-loss of a softmax model is decomposed round by round in order "
                           "only (trees = \"sequential\", game = \"trees\").");
    }
    if (K < 2) mivra::internal("A softmax model needs at least two outputs.");
    check_class_codes(y, n, K, "multinomial");
  }
  const Job job = job_of(options);
  std::vector<PreparedTree> prepared;
  prepared.reserve(static_cast<std::size_t>(trees));
  std::vector<KernelChoice> choice;
  std::vector<std::vector<std::uint32_t>> embedding;
  // Logit models outside the whole-model game: each tree's log-loss game,
  // sampled where logit_sampled is set; under the symmetric rule over trees
  // every tree's value is sampled over orders of the trees.
  const bool logit_trees = job == Job::logit_in_order || job == Job::logit_orders;
  const bool logit_symmetric = job == Job::logit_orders;
  std::vector<bool> logit_sampled;
  // A second run after a pilot: the trees the pilot computed exactly are
  // only routed, their shares being the pilot's exact part; the others are
  // chosen as in a whole run (with more pairs, exact may be cheaper again).
  // A tree exact at one pair stays exact at more, so this is the whole run.
  const bool kept_exact = storage.exact_start != nullptr;
  if (kept_exact) {
    if (static_cast<int>(options.resample.size()) != trees) mivra::internal("The pilot's kernels need one per tree.");
    if (job != Job::tree_games && job != Job::logit_in_order && job != Job::multinomial) {
      mivra::internal("Only per-tree games recompute their sampled trees.");
    }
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
    if (job == Job::multinomial) {
      choice.emplace_back();  // chosen round by round below
      continue;
    }
    if (logit_trees) {
      const int F = static_cast<int>(prepared.back().features.size());
      if (options.interactions && F > kMaxLogitTreePlayers) {
        mivra::refuse_unsupported("Interaction shares of the log-loss are computed from the tables of trees of up "
                                  "to %d players; tree %d splits on %d. Group features (`groups`) so that no "
                                  "tree splits on more than %d players.",
                                  kMaxLogitTreePlayers, t + 1, F, kMaxLogitTreePlayers);
      }
      KernelChoice c = choose_logit_kernel(prepared.back(), t + 1, kernel_options);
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
    } else if (job == Job::shap_interactions) {
      choice.push_back(choose_interaction_kernel(prepared.back(), t + 1, options.kernel));
    } else if (options.model_game) {
      // Every subset of the tree's players, at each of its nodes, per row;
      // the game's own transforms are counted once per row below.
      KernelChoice c;
      c.cost = 0.5 * prepared.back().size * static_cast<double>(std::size_t(1) << prepared.back().features.size());
      choice.push_back(c);
      embedding.push_back(game_embedding(prepared.back()));
    } else {
      choice.push_back(choose_kernel(prepared.back(), t + 1, kernel_options, plan_rows));
    }
  }

  // Softmax models: one choice per boosting round, for all of its trees.
  Rounds rounds;
  std::vector<unsigned char> round_sampled(static_cast<std::size_t>(trees), 0);
  if (job == Job::multinomial) {
    rounds = make_rounds(prepared, model.tree_round);
    for (int r = 0; r < rounds.count(); ++r) {
      const int first = rounds.first[r], count = rounds.first[r + 1] - first;
      if (skip[first]) continue;
      const int players = static_cast<int>(rounds.players[r].size());
      if (options.interactions && players > kMaxRoundPlayers) {
        mivra::refuse_unsupported("Interaction shares of a softmax model are computed exactly from tables of "
                                  "boosting rounds of up to %d players; round %d splits on %d. Group features "
                                  "(`groups`) so that no round splits on more than %d players.",
                                  kMaxRoundPlayers, r + 1, players, kMaxRoundPlayers);
      }
      // kernel_options: exact rounds where interactions ask for them.
      const KernelChoice c = choose_round_kernel(prepared, first, count, players, model.n_classes, r + 1,
                                                 kernel_options);
      for (int t = first; t < first + count; ++t) {
        choice[t].kernel = c.kernel;
        choice[t].cost = c.cost / count;
        round_sampled[t] = c.kernel == TreeKernel::sampled;
      }
    }
  }

  // Runs of sibling trees: consecutive sampled trees of other classes with
  // the structure and scale of the first (a forest of K classes makes K of
  // each of its trees), whose squares are sampled in one walk.
  std::vector<int> sibling_run(static_cast<std::size_t>(trees), 1);
  for (int t = 0; t < trees && K > 1 && job == Job::tree_games && options.squared; ++t) {
    if (skip[t] || choice[t].kernel != TreeKernel::sampled) continue;
    std::vector<unsigned char> seen(static_cast<std::size_t>(K), 0);
    seen[class_of(t)] = 1;
    int m = 1;
    while (t + m < trees && !skip[t + m] && choice[t + m].kernel == TreeKernel::sampled &&
           !seen[class_of(t + m)] && model.scale[t + m] == model.scale[t] &&
           same_structure(model.trees[t], model.trees[t + m])) {
      seen[class_of(t + m)] = 1;
      ++m;
    }
    sibling_run[t] = m;
    t += m - 1;
  }

  // Interaction shares: the games' tables, where the games are exact.
  const bool interactions = options.interactions && options.squared;
  if (interactions) check_interactions(prepared, choice, job, game_sampled, options.kernel);
  const std::int64_t PP = static_cast<std::int64_t>(P) * P;
  // Per tree, the tables of its game (interaction_group()) or the programs
  // (the pair kernels with kWalkPairs, interaction_games.h), whichever costs
  // less: the tables only up to kMaxInteractionTreePlayers players, the
  // programs for trees of any width.
  std::vector<unsigned char> interaction_programs(static_cast<std::size_t>(trees), 0);
  for (int t = 0; t < trees && interactions && job == Job::tree_games; ++t) {
    const int F = static_cast<int>(prepared[t].features.size());
    if (F == 0 || skip[t]) continue;
    double table_cost = -1.0;
    if (F <= kMaxInteractionTreePlayers && options.kernel != Kernel::pairs) {
      // The subset tables, then the pairs' sums over the root's, per row.
      const double size = static_cast<double>(std::size_t(1) << F);
      table_cost = choice[t].cost + static_cast<double>(subset_cost(prepared[t]).work) + 0.5 * size * F * F;
    }
    const KernelChoice programs = options.kernel == Kernel::subsets
                                      ? KernelChoice{}
                                      : choose_interaction_programs(prepared[t], t + 1, kernel_options, plan_rows);
    if (table_cost < 0.0 || (options.kernel != Kernel::subsets && programs.cost < table_cost)) {
      choice[t] = programs;
      interaction_programs[t] = 1;
    } else {
      choice[t].cost = table_cost;
    }
  }

  EngineResult result;
  const std::int64_t units = (n + kSumRows - 1) / kSumRows;
  if (interactions) {
    result.unit_interaction_sum.assign(static_cast<std::size_t>(units * PP), 0.0);
    result.unit_interaction_sumsq.assign(static_cast<std::size_t>(units * PP), 0.0);
  }
  if (options.squared) {
    result.unit_sum.assign(static_cast<std::size_t>(units * P), 0.0);
    result.unit_sumsq.assign(static_cast<std::size_t>(units * P), 0.0);
    result.unit_mc_var.assign(static_cast<std::size_t>(units * P), 0.0);
  }
  Outputs out;
  const std::size_t cells = static_cast<std::size_t>(n * P);
  if (options.row_loss) out.row_loss = in_place_or_own(storage.row_loss, result.row_loss, cells, 0.0);
  if (options.shap) out.shap = in_place_or_own(storage.shap, result.shap, cells * K, 0.0);
  if (job == Job::shap_interactions && !options.dry_run) {
    // n x P x P doubles per output; the caller checks its memory bound before asking.
    if (P > 0 && n > static_cast<std::int64_t>((std::int64_t(1) << 60) / (static_cast<std::int64_t>(P) * P * K))) {
      mivra::refuse_option("The interaction values of %lld rows and %d players are too large.",
                           static_cast<long long>(n), P);
    }
    out.shap_interactions = in_place_or_own(storage.shap_interactions, result.shap_interactions,
                                            cells * static_cast<std::size_t>(P) * K, 0.0);
  }
  out.prediction = in_place_or_own(storage.prediction, result.prediction, static_cast<std::size_t>(n * K), model.base_score);
  // Each output starts from its own base score; each class's baseline adds
  // its trees' expectations in tree order.
  result.baselines.assign(static_cast<std::size_t>(K), model.base_score);
  for (int c = 1; c < K; ++c) result.baselines[c] = model.class_base[c];
  if (K > 1) result.baselines[0] = model.class_base[0];
  for (int c = 0; c < K && K > 1; ++c) std::fill(out.prediction + n * c, out.prediction + n * (c + 1), result.baselines[c]);
  for (int t = 0; t < trees; ++t) {
    result.baselines[class_of(t)] += model.scale[t] * prepared[t].expectation;
    result.kernel_of_tree.push_back(static_cast<int>(choice[t].kernel));
    result.cost_of_tree.push_back(choice[t].cost);
  }
  result.baseline = result.baselines[0];
  // The outputs of class c: its slice of the TreeSHAP values and its column
  // of the predictions; the rows' loss shares are summed over the classes.
  auto class_outputs = [&](int c) {
    Outputs o = out;
    if (o.shap) o.shap += static_cast<std::int64_t>(cells) * c;
    if (o.shap_interactions) o.shap_interactions += static_cast<std::int64_t>(cells) * P * c;
    o.prediction += n * c;
    return o;
  };
  result.mc_var.assign(static_cast<std::size_t>(P), 0.0);
  if (interactions) {
    result.interaction_sum.assign(static_cast<std::size_t>(PP), 0.0);
    result.interaction_sumsq.assign(static_cast<std::size_t>(PP), 0.0);
  }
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
  std::vector<std::unique_ptr<TreePlan>> logit_plans(
      static_cast<std::size_t>(logit_trees || job == Job::multinomial ? trees : 0));
  for (int t = 0; t < trees && logit_trees; ++t) {
    if (logit_sampled[t]) logit_plans[t] = make_tree_plan(prepared[t], TreeKernel::sampled);
  }
  for (int t = 0; t < trees && job == Job::multinomial; ++t) {
    if (round_sampled[t]) logit_plans[t] = make_tree_plan(prepared[t], TreeKernel::sampled);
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
    tree_sampled = tree_sampled || ((job == Job::tree_games || job == Job::logit_in_order || job == Job::multinomial) &&
                                    c.kernel == TreeKernel::sampled);
  }
  double* exact_out = options.keep_exact && tree_sampled && storage.exact_part ? storage.exact_part() : nullptr;
  std::vector<unsigned char> per_leaf(static_cast<std::size_t>(trees), 0);
  for (int t = 0; t < trees; ++t) per_leaf[t] = choice[t].kernel == TreeKernel::oblivious;
  const LevelBins level_bins = make_level_bins(model, prepared, per_leaf);
  const int threads = static_cast<int>(std::min<std::int64_t>(options.threads, (std::min(n, block_rows) + kLanes - 1) / kLanes));
  WorkerPool pool(threads);
  std::vector<Scratch> scratch(static_cast<std::size_t>(pool.size()));
  Block block;
  std::vector<std::vector<double>> class_residual(static_cast<std::size_t>(K > 1 ? K : 0));
  int active_class = 0;  // whose residual block.residual holds
  const Input in{x, n, cols, model.rule};
  // A group's predictions: every tree walked root to leaf, for each row.
  std::uint64_t predict_steps = 0;
  for (const PreparedTree& tree : prepared) predict_steps += kLanes * (static_cast<std::uint64_t>(tree.depth) + 1);
  report();
  if (job == Job::predictions) {
    // Every row through every tree, in the order the decompositions add
    // them up.
    for (std::int64_t bi = 0; bi < blocks; ++bi) {
      block.first = bi * block_rows;
      block.rows = std::min(block_rows, n - block.first);
      for_groups(pool, (block.rows + kLanes - 1) / kLanes, [&](std::int64_t g, int) {
        predict_group(prepared, model.scale, in, block, g * kLanes, out.prediction, tree_class);
      }, predict_steps);
      done_work = total_work * static_cast<double>(block.first + block.rows) / static_cast<double>(n);
      report();
    }
    result.loss_sum.assign(static_cast<std::size_t>(P), 0.0);
    result.loss_sumsq.assign(static_cast<std::size_t>(P), 0.0);
    return result;
  }
  // The interaction plans, kept between blocks while they fit in the memory
  // budget; every worker's storage for them.
  std::vector<std::unique_ptr<InteractionPlan>> interaction_plans(static_cast<std::size_t>(trees));
  std::vector<ShapInteractionScratch> interaction_scratch(job == Job::shap_interactions ? scratch.size() : 0);
  for (std::int64_t bi = 0; bi < blocks; ++bi) {
    block.first = bi * block_rows;
    block.rows = std::min(block_rows, n - block.first);
    const std::int64_t groups = (block.rows + kLanes - 1) / kLanes;
    if (level_bins.any) bin_block(level_bins, model, x, n, cols, block.first, block.rows, block.bins, block.bin_col);
    if (options.squared) {
      if (symmetric_rule(options)) {
        // Every tree's residual needs the whole prediction first.
        for_groups(pool, groups, [&](std::int64_t g, int) {
          predict_group(prepared, model.scale, in, block, g * kLanes, out.prediction, tree_class);
        }, predict_steps);
      }
      // Class c's trees meet class c's residual, kept in class_residual[c]
      // while another class's trees run in block.residual. (A softmax
      // model's rounds read its class codes, y of n entries, themselves;
      // logit models read y themselves too.)
      const bool residuals = job != Job::multinomial && job != Job::logit_in_order;
      for (int c = 0; c < K && residuals; ++c) {
        std::vector<double>& residual = K > 1 ? class_residual[c] : block.residual;
        residual.resize(static_cast<std::size_t>(block.rows));
        const double* yc = y + n * c;
        if (symmetric_rule(options)) {
          const double* prediction = out.prediction + n * c;
          for (std::int64_t r = 0; r < block.rows; ++r) {
            residual[r] = yc[block.first + r] - 0.5 * (prediction[block.first + r] + result.baselines[c]);
          }
        } else {
          // The centred trees start from the model's expectation; replayed
          // trees from the base score.
          const double base = K > 1 ? model.class_base[c] : model.base_score;
          const double start = options.tree_rule == TreeRule::replay ? base : result.baselines[c];
          for (std::int64_t r = 0; r < block.rows; ++r) residual[r] = yc[block.first + r] - start;
        }
      }
      if (K > 1 && residuals) {
        std::swap(block.residual, class_residual[0]);
        active_class = 0;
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
      if (interactions) block.interactions.assign(static_cast<std::size_t>(block.rows * PP), 0.0);
      block.interaction_players = P;
      if (tree_sampled) block.sampled.assign(static_cast<std::size_t>(block.stride * P), 0.0);
    }
    // The row games: the block's groups through all trees at once.
    const auto row_games = [&](const std::function<void(std::int64_t, Scratch&)>& group) {
      for_groups(pool, groups, [&](std::int64_t g, int part) { group(g * kLanes, scratch[part]); });
      done_work = std::min(total_work, done_work + (total_work / static_cast<double>(n)) * static_cast<double>(block.rows));
      report();
    };
    switch (job) {
      case Job::logit_orders:
        row_games([&](std::int64_t start, Scratch& s) {
          symmetric_logit_group(prepared, logit_plans, model, options, P, result.baseline, ks, in, y, block, start,
                                out, s);
        });
        break;
      case Job::logit_in_order:
        row_games([&](std::int64_t start, Scratch& s) {
          logit_group(prepared, logit_plans, model, options, result.baselines, skip, ks, in, y, block, start, out, s);
        });
        break;
      case Job::multinomial:
        row_games([&](std::int64_t start, Scratch& s) {
          multinomial_group(prepared, logit_plans, rounds, model, options, result.baselines, skip, ks, in, y, block,
                            start, out, s);
        });
        break;
      case Job::model_game:
        row_games([&](std::int64_t start, Scratch& s) {
          game_group(prepared, embedding, sampling.get(), model, options, P, ks, in, y, block, start, out, s);
        });
        break;
      case Job::predictions:
      case Job::tree_games:
      case Job::shap_interactions:
        break;
    }
    // The SHAP interaction values: the block's groups through one tree at a
    // time, each adding to its rows' P x P blocks.
    for (int t = 0; t < trees && job == Job::shap_interactions; ++t) {
      const Outputs tree_out = class_outputs(class_of(t));
      std::unique_ptr<InteractionPlan> built;
      const InteractionPlan* plan = interaction_plans[t].get();
      if (!plan) {
        built = std::make_unique<InteractionPlan>(make_interaction_plan(centred_tree(prepared[t]), choice[t].kernel));
        plan = built.get();
        if (blocks > 1 && kept_bytes + choice[t].bytes <= options.memory_budget) {
          kept_bytes += choice[t].bytes;
          interaction_plans[t] = std::move(built);
        }
      }
      for_groups(pool, groups, [&](std::int64_t g, int part) {
        shap_interaction_group(prepared[t], *plan, model.scale[t], ks, in, block, g * kLanes, P, tree_out,
                               interaction_scratch[part]);
      }, static_cast<std::uint64_t>(choice[t].cost + 1.0) * kLanes);
      done_work += (choice[t].cost + 1.0) * static_cast<double>(block.rows);
      report();
    }
    // The tree games: the block's groups through one tree at a time.
    // The last plan not kept lends its storage to the next one built.
    std::unique_ptr<TreePlan> own;
    std::vector<std::int64_t> row_order, order_count, row_leaf;
    for (int t = 0; t < trees && job == Job::tree_games; ++t) {
      const Outputs tree_out = class_outputs(class_of(t));
      if (options.squared && K > 1 && class_of(t) != active_class) {
        std::swap(block.residual, class_residual[active_class]);
        active_class = class_of(t);
        std::swap(block.residual, class_residual[active_class]);
      }
      if (sibling_run[t] > 1) {
        // The run's trees together, each against its own class's residual.
        const int m = sibling_run[t];
        std::vector<std::unique_ptr<TreePlan>> own_plans;
        std::vector<const TreePlan*> plans;
        std::vector<const PreparedTree*> run_trees;
        std::vector<double*> residuals;
        std::vector<Outputs> outs;
        double cost = 0.0;
        for (int i = 0; i < m; ++i) {
          const int u = t + i;
          const TreePlan* plan = kept[u].get();
          if (!plan) {
            std::unique_ptr<TreePlan> built = make_tree_plan(centred_tree(prepared[u]), choice[u].kernel);
            plan = built.get();
            if (blocks > 1 && kept_bytes + choice[u].bytes <= options.memory_budget) {
              kept_bytes += choice[u].bytes;
              kept[u] = std::move(built);
            } else {
              own_plans.push_back(std::move(built));
            }
          }
          plans.push_back(plan);
          run_trees.push_back(&prepared[u]);
          const int c = class_of(u);
          residuals.push_back(c == active_class ? block.residual.data() : class_residual[c].data());
          outs.push_back(class_outputs(c));
          cost += choice[u].cost + 1.0;
        }
        for_groups(pool, groups, [&](std::int64_t g, int part) {
          process_sibling_group(run_trees.data(), plans.data(), m, model.scale[t], ks, in, options, block, g * kLanes,
                                residuals.data(), outs.data(), scratch[part]);
        }, static_cast<std::uint64_t>(cost) * kLanes);
        done_work += cost * static_cast<double>(block.rows);
        report();
        t += m - 1;
        continue;
      }
      if (skip[t]) {
        for_groups(pool, groups, [&](std::int64_t g, int) {
          advance_group(prepared[t], model.scale[t], options, in, block, g * kLanes, tree_out);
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
        own->interactions = interaction_programs[t] != 0;
        plan = own.get();
        if (keep) {
          kept_bytes += choice[t].bytes;
          kept[t] = std::move(own);
        }
      }
      // The subset kernel skips the tables that no row of a pass reads;
      // rows that reach nearby leaves leave the same splits and share
      // more of them. A row's results do not depend on its group.
      const std::int64_t* order = nullptr;
      const bool table_games = interactions && !prepared[t].features.empty() && !interaction_programs[t];
      const bool tables = plan->kernel == TreeKernel::subsets || table_games;
      if (tables && plan->kernel != TreeKernel::streamed_pairs) {
        leaf_order(prepared[t], in, block, row_order, order_count, row_leaf);
        order = row_order.data();
      }
      if (table_games) {
        // The rows' games from the subset tables of the centred tree (the
        // shares' own plan when it has them), before the tree's shares move
        // the residuals on: they meet the residuals the shares' games meet.
        SubsetPlan own_tables;
        const SubsetPlan* table_plan = &plan->subsets;
        if (plan->kernel != TreeKernel::subsets) {
          own_tables = make_subset_plan(centred_tree(prepared[t]));
          table_plan = &own_tables;
        }
        const SubsetView view = subset_view(*table_plan);
        const std::int64_t arena = table_plan->arena;
        const std::uint64_t steps = static_cast<std::uint64_t>(choice[t].cost + 1.0) * kLanes;
        for_groups(pool, groups, [&](std::int64_t g, int part) {
          interaction_group(prepared[t], view, arena, model.scale[t], ks, options, in, block, g * kLanes, order, P,
                            scratch[part]);
        }, steps);
      }
      if (plan->kernel == TreeKernel::streamed_pairs) {
        process_streamed(prepared[t], *plan, model.scale[t], ks, in, options, block, groups, tree_out, scratch, pool,
                         report);
      } else {
        for_groups(pool, groups, [&](std::int64_t g, int part) {
          process_group(prepared[t], *plan, model.scale[t], ks, in, options, block, g * kLanes,
                        plan->kernel == TreeKernel::subsets ? order : nullptr,
                        per_leaf[t] && level_bins.any ? level_bins.position[t].data() : nullptr, tree_out,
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
    // Each row's matrix, summed over the trees, into its unit's sums.
    for (std::int64_t r = 0; r < block.rows && interactions; ++r) {
      const double* m = block.interactions.data() + r * PP;
      const std::int64_t unit = (block.first + r) / kSumRows;
      for (std::int64_t c = 0; c < PP; ++c) {
        result.unit_interaction_sum[unit + units * c] += m[c];
        result.unit_interaction_sumsq[unit + units * c] += m[c] * m[c];
      }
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
  for (std::int64_t c = 0; c < PP && interactions; ++c) {
    for (std::int64_t u = 0; u < units; ++u) {
      result.interaction_sum[c] += result.unit_interaction_sum[u + units * c];
      result.interaction_sumsq[c] += result.unit_interaction_sumsq[u + units * c];
    }
  }
  return result;
}

}  // namespace mivra_ensemble
