// Registration of the .Call table. Dynamic symbol lookup is switched off, so
// R reaches the module only through the names listed here.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "common/interrupt.h"
#include "entry/routines.h"

namespace {
// Rows in a fixed order: CatBoost routines, general-tree routines, tables,
// then the ensemble engine and the forests' covers.
const R_CallMethodDef kCallRoutines[] = {
    {"_mivra_catboost_mivra_r2_fast", (DL_FUNC)&_mivra_catboost_mivra_r2_fast, 5},
    {"_mivra_catboost_mivra_r2_leaf_cached_nogroup", (DL_FUNC)&_mivra_catboost_mivra_r2_leaf_cached_nogroup, 4},
    {"_mivra_catboost_t0_grouped_fast", (DL_FUNC)&_mivra_catboost_t0_grouped_fast, 2},
    {"_mivra_T2_ol2d", (DL_FUNC)&_mivra_T2_ol2d, 5},
    {"_mivra_compute_treeshap", (DL_FUNC)&_mivra_compute_treeshap, 7},
    {"_mivra_compute_treeshap_rule", (DL_FUNC)&_mivra_compute_treeshap_rule, 9},
    {"_mivra_T2", (DL_FUNC)&_mivra_T2, 5},
    {"_mivra_loss_treeshap", (DL_FUNC)&_mivra_loss_treeshap, 7},
    {"_mivra_store_complex_v_invc", (DL_FUNC)&_mivra_store_complex_v_invc, 1},
    {"_mivra_store_complex_root", (DL_FUNC)&_mivra_store_complex_root, 1},
    {"_mivra_ensemble_decompose", (DL_FUNC)&_mivra_ensemble_decompose, 6},
    {"_mivra_forest_covers", (DL_FUNC)&_mivra_forest_covers, 3},
    {"_mivra_take_result", (DL_FUNC)&_mivra_take_result, 2},
    {"_mivra_engine_constants", (DL_FUNC)&_mivra_engine_constants, 0},
    {nullptr, nullptr, 0}};
// Throws Rcpp's interrupt exception when the user has pressed Ctrl-C; the
// wrappers' END_RCPP turns it into an R interrupt.
void check_user_interrupt() { Rcpp::checkUserInterrupt(); }
}  // namespace

extern "C" void R_init_mivra(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kCallRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  mivra::install_interrupt_check(&check_user_interrupt);
}
