/*
 * Exposes the CatBoost routines to .Call, with each wrapper listing its native argument types in
 * parameter order for call_native to convert.
 */
#include "entry/call_glue.h"
#include "entry/catboost_routines.h"
#include "entry/routines.h"

using mivra_entry::call_native;

// For double input, the Rcpp types refer to R's own memory, while the Eigen types below hold
// copies.
extern "C" SEXP _mivra_catboost_mivra_r2_fast(SEXP x, SEXP y, SEXP model, SEXP base_value, SEXP with_sd) { return call_native<Rcpp::NumericMatrix, Rcpp::NumericVector, Rcpp::List, double, bool>(catboost_mivra_r2_fast, x, y, model, base_value, with_sd); }

extern "C" SEXP _mivra_catboost_mivra_r2_leaf_cached_nogroup(SEXP x, SEXP y, SEXP model, SEXP base_value) { return call_native<Eigen::MatrixXd, Eigen::VectorXd, Rcpp::List, double>(catboost_mivra_r2_leaf_cached_nogroup, x, y, model, base_value); }
extern "C" SEXP _mivra_catboost_t0_grouped_fast(SEXP x, SEXP model) { return call_native<Eigen::MatrixXd, Rcpp::List>(catboost_t0_grouped_fast, x, model); }
