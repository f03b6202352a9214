// Decomposition of the tree-dependent part of the squared error
// (y - lambda f(x))^2: lambda^2 T2 - 2 lambda y * S, with S the first-order
// attribution of the tree's prediction.
#pragma once

#include "common/eigen.h"

#include "general/tree_summary.h"

// y needs one value per row of x and S the shape of x.
void check_loss_inputs(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                       const Eigen::MatrixXd& S);

// Combines a second-order term T with y and S; a lambda within 1e-12 of 1 is
// taken as exactly 1, so T is not rescaled.
Eigen::MatrixXd combine_loss(Eigen::MatrixXd T, const Eigen::VectorXd& y,
                             const Eigen::MatrixXd& S, double lambda);

// Checks the inputs, then T2_tree and combine_loss.
Eigen::MatrixXd loss_tree(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                          const TreeSummary& tree, const Eigen::MatrixXcd& V,
                          const Eigen::MatrixXcd& Z, const Eigen::MatrixXd& S, double lambda);
