// Reads the R list of one CatBoost symmetric tree into an ObliviousTree.
// Conversions and named access are Rcpp's, so its messages reach R unchanged;
// the shape of the tree is checked by the callers.
#pragma once

#include <Rcpp.h>

#include "catboost/oblivious_tree.h"

// Keys in reading order: children_left, children_right, feature, threshold,
// n_node_samples, value, max_depth, node_count.
ObliviousTree list_to_oblivious_tree(const Rcpp::List& tree_list);

// Element t of a model list (a non-list element goes through as.list).
ObliviousTree oblivious_tree_of_model(const Rcpp::List& model, R_xlen_t t);
