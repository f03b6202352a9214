/*
 * Exposes the general-tree routines to R as C-linkage functions that take and return SEXP. Each
 * wrapper hands its routine to call_native with the C++ argument types spelled out in the order of
 * the SEXP arguments, so a changed signature in a routine must be matched here.
 */
#include "entry/call_glue.h"
#include "entry/routines.h"
#include "general/general_routines_reader.h"

using mivra_entry::call_native;

extern "C" SEXP _mivra_T2(SEXP x, SEXP tree, SEXP V, SEXP Z, SEXP flag) {
  return call_native<Eigen::MatrixXd, Rcpp::List, Eigen::MatrixXcd, Eigen::MatrixXcd, bool>(
      T2, x, tree, V, Z, flag);
}
extern "C" SEXP _mivra_T2_ol2d(SEXP x, SEXP tree, SEXP V, SEXP Z, SEXP flag) {
  return call_native<Eigen::MatrixXd, Rcpp::List, Eigen::MatrixXcd, Eigen::MatrixXcd, bool>(
      T2_ol2d, x, tree, V, Z, flag);
}
extern "C" SEXP _mivra_loss_treeshap(SEXP x, SEXP y, SEXP tree, SEXP V, SEXP Z, SEXP S,
                                     SEXP lambda) {
  return call_native<Eigen::MatrixXd, Eigen::VectorXd, Rcpp::List, Eigen::MatrixXcd,
                     Eigen::MatrixXcd, Eigen::MatrixXd, double>(loss_treeshap, x, y, tree, V, Z,
                                                                S, lambda);
}
