/*
 * Turns the R tree list into a TreeSummary on every call and passes it to the driver that does the
 * work. T2 and T2_ol2d share one argument list, so a caller can swap them.
 */
#include "general/general_routines_reader.h"

#include "general/loss.h"
#include "general/t2.h"
#include "general/t2_ol2d.h"
#include "general/tree_summary_reader.h"

Eigen::MatrixXd T2(const Eigen::MatrixXd& x, const Rcpp::List& tree, const Eigen::MatrixXcd& V,
                   const Eigen::MatrixXcd& Z, bool /*flag*/) {
  return T2_tree(x, list_to_tree_summary(tree), V, Z);
}

Eigen::MatrixXd T2_ol2d(const Eigen::MatrixXd& x, const Rcpp::List& tree,
                        const Eigen::MatrixXcd& /*V*/, const Eigen::MatrixXcd& /*Z*/,
                        bool /*flag*/) {
  return T2_ol2d_tree(x, list_to_tree_summary(tree));
}

Eigen::MatrixXd loss_treeshap(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                              const Rcpp::List& tree, const Eigen::MatrixXcd& V,
                              const Eigen::MatrixXcd& Z, const Eigen::MatrixXd& S, double lambda) {
  // The list is read while the arguments are evaluated, before loss_tree checks y and S.
  return loss_tree(x, y, list_to_tree_summary(tree), V, Z, S, lambda);
}
