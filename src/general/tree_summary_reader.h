// Reads the R list of one general tree into a TreeSummary.
#pragma once

#include <Rcpp.h>

#include "general/tree_summary.h"

// Copies every array it keeps. Missing or ill-typed keys fail with Rcpp's own
// messages; default_left defaults to all 0 (as long as children_left) and
// xgboost_split to false. The structure is not checked here (tree_checks.h).
TreeSummary list_to_tree_summary(const Rcpp::List& tree);
