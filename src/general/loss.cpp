/*
 * Builds the loss decomposition from a second-order term and a first-order one. loss_tree checks
 * the shapes first, because combine_loss indexes y and S without any check of its own.
 */
#include "general/loss.h"

#include <cmath>

#include "common/fail.h"
#include "general/t2.h"

void check_loss_inputs(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                       const Eigen::MatrixXd& S) {
  if (y.size() != x.rows()) {
    mivra::fail("Bad y: %d values for %d rows of x", static_cast<int>(y.size()),
                static_cast<int>(x.rows()));
  }
  if (S.rows() != x.rows() || S.cols() != x.cols()) {
    mivra::fail("Bad S: %dx%d, but x is %dx%d", static_cast<int>(S.rows()),
                static_cast<int>(S.cols()), static_cast<int>(x.rows()),
                static_cast<int>(x.cols()));
  }
}

Eigen::MatrixXd combine_loss(Eigen::MatrixXd T, const Eigen::VectorXd& y,
                             const Eigen::MatrixXd& S, double lambda) {
  // With lambda = 0.5, T is scaled by 0.25 and twice becomes 1, so T = 4, S = 3 and y = 2 give 1 -
  // 6 = -5.
  double twice = 2.0;
  if (std::abs(lambda - 1.0) > 1e-12) {
    T *= lambda * lambda;
    twice = lambda + lambda;
  }
  for (Eigen::Index j = 0; j < S.cols(); ++j) {
    for (Eigen::Index i = 0; i < T.rows(); ++i) T(i, j) -= S(i, j) * y[i] * twice;
  }
  return T;
}

Eigen::MatrixXd loss_tree(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                          const TreeSummary& tree, const Eigen::MatrixXcd& V,
                          const Eigen::MatrixXcd& Z, const Eigen::MatrixXd& S, double lambda) {
  // Runs before T2_tree, so mismatched inputs are reported before that work starts.
  check_loss_inputs(x, y, S);
  return combine_loss(T2_tree(x, tree, V, Z), y, S, lambda);
}
