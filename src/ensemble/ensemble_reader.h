// Reads the ensemble engine's model and options from R lists.
#pragma once

#include <Rcpp.h>

#include "ensemble/ensemble.h"

namespace mivra_ensemble {

// model: list(trees, scale, base_score, rule, n_features[, player,
// n_players]); each tree a list of node arrays children_left,
// children_right, feature, threshold, value, cover, default_left and
// optionally categories (per node NULL or the category codes of a level-set
// split, which go left).
Ensemble read_ensemble(const Rcpp::List& model);

// The per-node category sets of a tree with n_nodes nodes (a list: NULL at
// threshold splits and leaves, a non-empty vector of whole numbers at
// level-set splits) as bitset words and per-node offsets into them (see
// TreeNodes). Fails, naming tree t, on anything else.
void read_category_sets(SEXP sets, int t, std::size_t n_nodes, std::vector<std::uint32_t>& bits,
                        std::vector<std::int64_t>& offset);

// options: list(squared, row_loss, shap, threads, block_rows, kernel, isa,
// memory_budget); kernel in "auto", "pairs", "subsets"; isa in "auto",
// "generic", "avx2", "avx512".
EngineOptions read_engine_options(const Rcpp::List& options);

}  // namespace mivra_ensemble
