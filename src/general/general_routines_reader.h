// Routine tops of the general-tree road: read the tree list, then run the
// plain C++ drivers.
#pragma once

#include "entry/rcpp_eigen.h"

// flag is accepted and has no effect.
Eigen::MatrixXd T2(const Eigen::MatrixXd& x, const Rcpp::List& tree, const Eigen::MatrixXcd& V,
                   const Eigen::MatrixXcd& Z, bool flag);

// The same result as T2 by the product-tree walk; V, Z and flag are accepted
// and not used.
Eigen::MatrixXd T2_ol2d(const Eigen::MatrixXd& x, const Rcpp::List& tree,
                        const Eigen::MatrixXcd& V, const Eigen::MatrixXcd& Z, bool flag);

Eigen::MatrixXd loss_treeshap(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                              const Rcpp::List& tree, const Eigen::MatrixXcd& V,
                              const Eigen::MatrixXcd& Z, const Eigen::MatrixXd& S, double lambda);
