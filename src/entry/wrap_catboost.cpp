#include "entry/call_glue.h"
#include "entry/catboost_routines.h"
#include "entry/routines.h"

using mivra_entry::call_native;

extern "C" SEXP _mivra_catboost_mivra_r2_leaf_cached_nogroup(SEXP x, SEXP y, SEXP model, SEXP base_value) { return call_native<Eigen::MatrixXd, Eigen::VectorXd, Rcpp::List, double>(catboost_mivra_r2_leaf_cached_nogroup, x, y, model, base_value); }
extern "C" SEXP _mivra_catboost_t0_grouped_fast(SEXP x, SEXP model) { return call_native<Eigen::MatrixXd, Rcpp::List>(catboost_t0_grouped_fast, x, model); }
