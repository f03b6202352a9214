// Routine tops of the general-tree road: read the tree list, then run the
// plain C++ drivers.
#pragma once

#include <RcppEigen.h>

// flag is accepted and has no effect.
Eigen::MatrixXd T2(const Eigen::MatrixXd& x, const Rcpp::List& tree, const Eigen::MatrixXcd& V,
                   const Eigen::MatrixXcd& Z, bool flag);

Eigen::MatrixXd loss_treeshap(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                              const Rcpp::List& tree, const Eigen::MatrixXcd& V,
                              const Eigen::MatrixXcd& Z, const Eigen::MatrixXd& S, double lambda);
