// The registered .Call routines. Each is defined in the wrap_*.cpp file of
// its subsystem and listed in the routine table of init.cpp.
#pragma once

#include <Rinternals.h>

extern "C" {
// The argument count must match this routine's row in the init.cpp table, here 5, since R checks
// calls against it.
SEXP _mivra_catboost_mivra_r2_fast(SEXP x, SEXP y, SEXP model, SEXP base_value, SEXP with_sd);
SEXP _mivra_catboost_mivra_r2_leaf_cached_nogroup(SEXP x, SEXP y, SEXP model, SEXP base_value);
SEXP _mivra_catboost_t0_grouped_fast(SEXP x, SEXP model);
SEXP _mivra_T2_ol2d(SEXP x, SEXP tree, SEXP V, SEXP Z, SEXP flag);
SEXP _mivra_compute_treeshap(SEXP x, SEXP children_left, SEXP children_right, SEXP feature, SEXP threshold,
                             SEXP value, SEXP cover);
SEXP _mivra_compute_treeshap_rule(SEXP x, SEXP children_left, SEXP children_right, SEXP feature,
                                  SEXP threshold, SEXP value, SEXP cover, SEXP default_left, SEXP xgboost_split);
SEXP _mivra_T2(SEXP x, SEXP tree, SEXP V, SEXP Z, SEXP flag);
SEXP _mivra_loss_treeshap(SEXP x, SEXP y, SEXP tree, SEXP V, SEXP Z, SEXP S, SEXP lambda);
SEXP _mivra_store_complex_v_invc(SEXP n);
SEXP _mivra_store_complex_root(SEXP n);
// y is read only when the options ask for squared results, and progress may be NULL. cols needs
// one entry per model feature.
SEXP _mivra_ensemble_decompose(SEXP x, SEXP cols, SEXP y, SEXP model, SEXP options, SEXP progress);
SEXP _mivra_forest_covers(SEXP x, SEXP trees, SEXP weights);
// Changes the caller's list: the named slot becomes NULL, so a second call for that name returns
// NULL.
SEXP _mivra_take_result(SEXP list, SEXP name);
SEXP _mivra_engine_constants();
}
