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

// options: list(squared, row_loss, shap, threads, block_rows, kernel, isa,
// memory_budget); kernel in "auto", "pairs", "subsets"; isa in "auto",
// "generic", "avx2", "avx512".
EngineOptions read_engine_options(const Rcpp::List& options);

}  // namespace mivra_ensemble
