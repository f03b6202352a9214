/*
 * Exposes the two tree-attribution routines to R through call_native, with the tree passed as
 * parallel vectors instead of a list. The template arguments pair with the SEXP arguments by
 * position, so both lists must keep the same order.
 */
#include "entry/call_glue.h"
#include "entry/routines.h"
#include "treeshap/treeshap.h"

using mivra_entry::call_native;

extern "C" SEXP _mivra_compute_treeshap(SEXP x, SEXP children_left, SEXP children_right, SEXP feature,
                                        SEXP threshold, SEXP value, SEXP cover) {
  return call_native<Eigen::MatrixXd, Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXd,
                     Eigen::VectorXd, Eigen::VectorXd>(compute_treeshap, x, children_left, children_right,
                                                       feature, threshold, value, cover);
}

extern "C" SEXP _mivra_compute_treeshap_rule(SEXP x, SEXP children_left, SEXP children_right, SEXP feature,
                                             SEXP threshold, SEXP value, SEXP cover, SEXP default_left,
                                             SEXP xgboost_split) {
  // default_left travels as an integer vector like the child arrays, while xgboost_split is one
  // bool for the whole call.
  return call_native<Eigen::MatrixXd, Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXd,
                     Eigen::VectorXd, Eigen::VectorXd, Eigen::VectorXi, bool>(
      compute_treeshap_rule, x, children_left, children_right, feature, threshold, value, cover, default_left,
      xgboost_split);
}
