/*
 * Turns the R lists that describe a model and a run into the plain C++ structs Ensemble and
 * EngineOptions, so that the engine needs no R headers. read_ensemble sends each tree through one
 * of two readers, which both give TreeNodes, and then reads the fields whose checks depend on the
 * number of trees or classes. read_engine_options does the same for the options, mapping strings
 * to enum values with read_choice. Required fields go through element, which fails by name;
 * optional ones are tested for first and otherwise keep the struct's default.
 */
#include "ensemble/ensemble_reader.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

#include "common/fail.h"
#include "ensemble/oblivious_levels.h"
#include "ensemble/tree_plan.h"

namespace mivra_ensemble {

namespace {

// Only absence is refused: an element that is present but NULL is returned as it is, and the
// conversion at the call has to deal with it.
SEXP element(const Rcpp::List& list, const char* name, const char* where) {
  if (!list.containsElementNamed(name)) mivra::fail("%s lacks `%s`.", where, name);
  return list[name];
}

// Largest category code of a level-set split: sets are kept as bitsets, so
// the largest code sets the size of its node's bitset.
constexpr double kMaxCategory = 16777215.0;

}  // namespace

// Both outputs are overwritten, whatever they held. The words of all nodes lie one after another
// in bits, and offset gains one entry per node after the leading 0, so node v owns the words from
// offset[v] up to offset[v + 1]. A failure part way leaves them half filled.
void read_category_sets(SEXP sets, int t, std::size_t n_nodes, std::vector<std::uint32_t>& bits,
                        std::vector<std::int64_t>& offset) {
  if (TYPEOF(sets) != VECSXP) mivra::fail("Tree %d: `categories` must be a list with one entry per node.", t);
  const R_xlen_t m = Rf_xlength(sets);
  if (static_cast<std::size_t>(m) != n_nodes) {
    mivra::fail("Tree %d: `categories` has %d entries for %d nodes.", t, static_cast<int>(m),
                static_cast<int>(n_nodes));
  }
  bits.clear();
  offset.assign(1, 0);
  for (R_xlen_t v = 0; v < m; ++v) {
    SEXP set = VECTOR_ELT(sets, v);
    if (!Rf_isNull(set)) {
      // Checked before the conversion, so that strings and logicals are refused and not coerced to
      // numbers.
      if (TYPEOF(set) != INTSXP && TYPEOF(set) != REALSXP) {
        mivra::fail("Tree %d: the categories of node %d must be numbers.", t, static_cast<int>(v));
      }
      const std::vector<double> codes = Rcpp::as<std::vector<double>>(set);
      if (codes.empty()) mivra::fail("Tree %d: node %d splits by an empty set of categories.", t, static_cast<int>(v));
      // Starting at 0 gives the set {0} its one word.
      double top = 0.0;
      // A first pass over the codes checks them all and finds the largest, because the casts to an
      // unsigned index below are only defined for codes already known to be whole and in range.
      for (const double c : codes) {
        // NA (NaN once read as a double) fails both tests.
        if (!(std::floor(c) == c && c >= 0.0 && c <= kMaxCategory)) {
          mivra::fail("Tree %d: the categories of node %d must be whole numbers in 0..%.0f.", t, static_cast<int>(v),
                      kMaxCategory);
        }
        top = std::max(top, c);
      }
      const std::size_t first = bits.size();
      // One word per 32 codes up to the largest: codes {3, 40} give top = 40 and 40 / 32 + 1 = 2
      // words. Code 3 then sets bit 3 of the first word and code 40 bit 8 of the second.
      bits.resize(first + static_cast<std::size_t>(top) / 32 + 1, 0U);
      for (const double c : codes) {
        const auto k = static_cast<std::size_t>(c);
        // Setting bits by OR makes the order of the codes irrelevant and a repeated code harmless.
        bits[first + k / 32] |= 1U << (k % 32);
      }
    }
    // Also pushed for a NULL entry, whose range is then empty (offset[v] == offset[v + 1]); that
    // is how a threshold split or a leaf is told from a level-set split.
    offset.push_back(static_cast<std::int64_t>(bits.size()));
  }
}

namespace {

// Reads a general tree array by array, with t used only to name the tree in messages. The arrays
// keep the lengths they have in the list; only the category list is compared with the number of
// nodes, taken from children_left.
TreeNodes read_tree(const Rcpp::List& tree, int t) {
  const std::string where = mivra::strfmt("Tree %d", t);
  TreeNodes out;
  out.children_left = Rcpp::as<std::vector<int>>(element(tree, "children_left", where.c_str()));
  out.children_right = Rcpp::as<std::vector<int>>(element(tree, "children_right", where.c_str()));
  out.feature = Rcpp::as<std::vector<int>>(element(tree, "feature", where.c_str()));
  out.threshold = Rcpp::as<std::vector<double>>(element(tree, "threshold", where.c_str()));
  out.value = Rcpp::as<std::vector<double>>(element(tree, "value", where.c_str()));
  out.cover = Rcpp::as<std::vector<double>>(element(tree, "cover", where.c_str()));
  const Rcpp::LogicalVector dl(element(tree, "default_left", where.c_str()));
  out.default_left.resize(static_cast<std::size_t>(dl.size()));
  // R logicals are ints with a third value for NA; comparing with TRUE turns NA into 0, so missing
  // values go right at such a node.
  for (R_xlen_t i = 0; i < dl.size(); ++i) out.default_left[i] = dl[i] == TRUE ? 1 : 0;
  if (tree.containsElementNamed("categories") && !Rf_isNull(tree["categories"])) {
    read_category_sets(tree["categories"], t, out.children_left.size(), out.category_bits, out.category_offset);
  }
  // NA in an integer array would read as a large negative number.
  for (const auto* v : {&out.children_left, &out.children_right, &out.feature}) {
    // In children_left an NA would even pass for a leaf, since any negative child marks one.
    for (const int a : *v) {
      if (a == NA_INTEGER) mivra::fail("Tree %d: node arrays must not hold NA.", t);
    }
  }
  return out;
}

// A oblivious tree's list (heap layout: max_depth, feature, threshold,
// n_node_samples, value) as the general tree it is.
TreeNodes read_oblivious_tree(const Rcpp::List& tree, int t, const std::vector<unsigned char>& nan_right) {
  const std::string where = mivra::strfmt("Tree %d", t);
  const double depth = Rcpp::as<double>(element(tree, "max_depth", where.c_str()));
  // The range test is written in the negative so that NaN, which fails every comparison, is
  // refused too. The depth is read as a double so that 2.5 is refused and not cut to 2.
  if (!(depth >= 0.0 && depth <= 29.0) || depth != std::floor(depth)) {
    mivra::fail("Tree %d: a symmetric tree's depth must lie in 0..29.", t);
  }
  const std::vector<int> feature = Rcpp::as<std::vector<int>>(element(tree, "feature", where.c_str()));
  // A full binary tree of depth d has 2^d - 1 split nodes: 7 at depth 3, none at depth 0, where
  // the tree is a single leaf.
  const std::size_t internal = (std::size_t{1} << static_cast<int>(depth)) - 1;
  // Only the entries of split nodes are looked at, so an NA in a leaf's place is let through; the
  // minimum keeps the loop inside a feature array that is too short.
  for (std::size_t h = 0; h < std::min(internal, feature.size()); ++h) {
    if (feature[h] == NA_INTEGER) mivra::fail("Tree %d: node arrays must not hold NA.", t);
  }
  return oblivious_tree_nodes(static_cast<int>(depth), feature,
                              Rcpp::as<std::vector<double>>(element(tree, "threshold", where.c_str())),
                              Rcpp::as<std::vector<double>>(element(tree, "n_node_samples", where.c_str())),
                              Rcpp::as<std::vector<double>>(element(tree, "value", where.c_str())), nan_right, t);
}

// The enum value named by a string element of the list.
template <class E>
E read_choice(const Rcpp::List& list, const char* name, const char* where, const char* what,
              std::initializer_list<std::pair<const char*, E>> choices) {
  // The match is exact, case included. The function has no return after the loop, so it relies on
  // fail not coming back.
  const std::string value = Rcpp::as<std::string>(element(list, name, where));
  for (const auto& choice : choices) {
    if (value == choice.first) return choice.second;
  }
  mivra::fail("Unknown %s \"%s\".", what, value.c_str());
}

}  // namespace

// The order matters: the trees come before the per-tree arrays whose lengths are compared with
// them, and n_classes before tree_class, whose range it sets.
Ensemble read_ensemble(const Rcpp::List& model) {
  Ensemble out;
  const Rcpp::List trees(element(model, "trees", "The model"));
  out.trees.reserve(static_cast<std::size_t>(trees.size()));
  // Trees are general unless the list says `kind = "symmetric"`; missing
  // values of oblivious trees go right for the features of `nan_right`.
  const bool symmetric = model.containsElementNamed("kind") && Rf_isString(model["kind"]) &&
                         Rcpp::as<std::string>(model["kind"]) == "symmetric";
  std::vector<unsigned char> nan_right;
  if (symmetric && model.containsElementNamed("nan_right") && !Rf_isNull(model["nan_right"])) {
    const Rcpp::LogicalVector nr(model["nan_right"]);
    // NA counts as 0, which reads the feature's missing values as -Inf.
    for (R_xlen_t j = 0; j < nr.size(); ++j) nan_right.push_back(nr[j] == TRUE ? 1 : 0);
  }
  out.nan_right = nan_right;
  for (R_xlen_t t = 0; t < trees.size(); ++t) {
    const Rcpp::List tree(trees[t]);
    // Messages number the trees from 1, as R does.
    const int id = static_cast<int>(t + 1);
    out.trees.push_back(symmetric ? read_oblivious_tree(tree, id, nan_right) : read_tree(tree, id));
  }
  out.scale = Rcpp::as<std::vector<double>>(element(model, "scale", "The model"));
  out.base_score = Rcpp::as<double>(element(model, "base_score", "The model"));
  out.n_features = Rcpp::as<int>(element(model, "n_features", "The model"));
  // Optional players: 0-based player per feature, and their number.
  if (model.containsElementNamed("player") && !Rf_isNull(model["player"])) {
    out.player = Rcpp::as<std::vector<int>>(model["player"]);
    // Once players are given their number is required too; without them it stays 0 and every
    // feature plays for itself.
    out.n_players = Rcpp::as<int>(element(model, "n_players", "The model"));
    for (const int g : out.player) {
      if (g == NA_INTEGER) mivra::fail("The players must not hold NA.");
    }
  }
  // Optional outputs per class: n_classes, a 0-based class per tree and one
  // base score per class.
  if (model.containsElementNamed("n_classes") && !Rf_isNull(model["n_classes"])) {
    // Read as a double so that NA and fractions reach the test below: converting 2.5 straight to
    // int would lose the fraction unseen.
    const double k = Rcpp::as<double>(model["n_classes"]);
    if (!(k >= 1.0 && k <= 1e6) || k != std::floor(k)) mivra::fail("The model's number of classes must be a whole number of at least 1.");
    out.n_classes = static_cast<int>(k);
  }
  // Classes may be given for a model of one output as well; each must then be 0.
  if (model.containsElementNamed("tree_class") && !Rf_isNull(model["tree_class"])) {
    out.tree_class = Rcpp::as<std::vector<int>>(model["tree_class"]);
    if (out.tree_class.size() != out.trees.size()) mivra::fail("The model needs one class per tree.");
    for (std::size_t t = 0; t < out.tree_class.size(); ++t) {
      if (out.tree_class[t] == NA_INTEGER || out.tree_class[t] < 0 || out.tree_class[t] >= out.n_classes) {
        mivra::fail("Tree %d: its class must lie in 0..%d.", static_cast<int>(t + 1), out.n_classes - 1);
      }
    }
  } else if (out.n_classes > 1) {
    mivra::fail("A model of %d classes needs the class of every tree.", out.n_classes);
  }
  // With one output class_base stays empty and base_score alone counts. base_score is required in
  // either case.
  if (out.n_classes > 1) {
    out.class_base = Rcpp::as<std::vector<double>>(element(model, "class_base", "The model"));
    if (static_cast<int>(out.class_base.size()) != out.n_classes) {
      mivra::fail("The model has %d base scores for %d classes.", static_cast<int>(out.class_base.size()),
                  out.n_classes);
    }
    for (const double b : out.class_base) {
      if (!std::isfinite(b)) mivra::fail("The model's base scores must be finite.");
    }
  }
  // Optional boosting rounds of a softmax booster, 0-based per tree; the
  // engine checks that they count up in order.
  if (model.containsElementNamed("tree_round") && !Rf_isNull(model["tree_round"])) {
    out.tree_round = Rcpp::as<std::vector<int>>(model["tree_round"]);
    if (out.tree_round.size() != out.trees.size()) mivra::fail("The model needs one boosting round per tree.");
  }
  out.rule = read_choice<SplitRule>(model, "rule", "The model", "split rule",
                                    {{"le", SplitRule::le}, {"float_le", SplitRule::float_le},
                                     {"float_lt", SplitRule::float_lt}});
  return out;
}

// The fields read through element must all be in the list; those tested with containsElementNamed
// may be left out and then keep the default of EngineOptions.
EngineOptions read_engine_options(const Rcpp::List& options) {
  EngineOptions out;
  out.squared = Rcpp::as<bool>(element(options, "squared", "The options"));
  out.row_loss = Rcpp::as<bool>(element(options, "row_loss", "The options"));
  out.shap = Rcpp::as<bool>(element(options, "shap", "The options"));
  out.threads = Rcpp::as<int>(element(options, "threads", "The options"));
  out.block_rows = Rcpp::as<int>(element(options, "block_rows", "The options"));
  // Passed as a double because R's integers have 32 bits: a budget of 4 GiB, 4294967296 bytes,
  // would not fit in one.
  out.memory_budget = static_cast<std::int64_t>(Rcpp::as<double>(element(options, "memory_budget", "The options")));
  out.kernel = read_choice<Kernel>(options, "kernel", "The options", "kernel",
                                   {{"auto", Kernel::automatic}, {"pairs", Kernel::pairs},
                                    {"subsets", Kernel::subsets}});
  out.tree_rule = read_choice<TreeRule>(options, "trees", "The options", "tree rule",
                                       {{"sequential", TreeRule::sequential},
                                        {"symmetric", TreeRule::symmetric},
                                        {"replay", TreeRule::replay}});
  out.method = read_choice<Method>(options, "method", "The options", "method",
                                   {{"auto", Method::automatic}, {"exact", Method::exact}, {"sampled", Method::sampled}});
  out.pairs = Rcpp::as<int>(element(options, "pairs", "The options"));
  // The seed comes as a double holding a whole number in 0..2^53.
  const double seed = Rcpp::as<double>(element(options, "seed", "The options"));
  // Up to 2^53 a double holds every whole number exactly, so the cast to an integer below loses
  // nothing. NaN fails the range test and is refused.
  if (!(seed >= 0.0 && seed <= 9007199254740992.0) || seed != std::floor(seed)) {
    mivra::refuse_option("`seed` must be a whole number between 0 and 2^53.");
  }
  out.seed = static_cast<std::uint64_t>(seed);
  const double first_row = Rcpp::as<double>(element(options, "first_row", "The options"));
  if (!(first_row >= 0.0 && first_row <= 9007199254740992.0) || first_row != std::floor(first_row)) {
    mivra::refuse_option("The first row's index must be a whole number of at least 0.");
  }
  out.first_row = static_cast<std::int64_t>(first_row);
  // Left out or NULL, the count stays at -1, which stands for this call's own rows; 0 is accepted
  // as a count.
  if (options.containsElementNamed("total_rows") && !Rf_isNull(options["total_rows"])) {
    const double total_rows = Rcpp::as<double>(options["total_rows"]);
    if (!(total_rows >= 0.0 && total_rows <= 9007199254740992.0) || total_rows != std::floor(total_rows)) {
      mivra::refuse_option("The run's row count must be a whole number of at least 0.");
    }
    out.total_rows = static_cast<std::int64_t>(total_rows);
  }
  // The test for the name comes first and short-circuits, so a flag that is left out reads as
  // false without a conversion being tried.
  out.dry_run = options.containsElementNamed("dry_run") && Rcpp::as<bool>(options["dry_run"]);
  out.model_game = options.containsElementNamed("model_game") && Rcpp::as<bool>(options["model_game"]);
  out.logit = options.containsElementNamed("logit") && Rcpp::as<bool>(options["logit"]);
  out.multinomial = options.containsElementNamed("multinomial") && Rcpp::as<bool>(options["multinomial"]);
  out.interactions = options.containsElementNamed("interactions") && Rcpp::as<bool>(options["interactions"]);
  out.keep_exact = options.containsElementNamed("keep_exact") && Rcpp::as<bool>(options["keep_exact"]);
  if (options.containsElementNamed("resample") && !Rf_isNull(options["resample"])) {
    out.resample = Rcpp::as<std::vector<int>>(options["resample"]);
    for (const int k : out.resample) {
      // NA is the smallest int and so falls under k < 0. The failure is reported as internal
      // because the codes come from an earlier run's kernel_of_tree, not from a user's choice.
      if (k < 0 || k >= kTreeKernels) mivra::internal("The pilot's kernel codes are out of range.");
    }
  }
  out.isa = read_choice<Isa>(options, "isa", "The options", "instruction set",
                             {{"auto", Isa::automatic}, {"generic", Isa::generic}, {"avx2", Isa::avx2},
                              {"avx512", Isa::avx512}});
  return out;
}

}  // namespace mivra_ensemble
