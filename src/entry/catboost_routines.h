// Routine tops of the CatBoost ensemble decompositions: each reads the model
// list tree by tree and hands every checked tree to the plain C++ core.
#pragma once

#include "entry/rcpp_eigen.h"

// Samples-by-features matrix of T0 terms summed over the trees.
Eigen::MatrixXd catboost_t0_grouped_fast(const Eigen::MatrixXd& x, const Rcpp::List& model);

// Per-feature R-squared shares, replaying the trees on a running prediction
// that starts at base_value; returns the list rsq, loss_sum, n, SST.
Rcpp::List catboost_mivra_r2_leaf_cached_nogroup(const Eigen::MatrixXd& x,
                                                 const Eigen::VectorXd& y,
                                                 const Rcpp::List& model, double base_value);

// The same shares, routing rows on float-rounded values through the forest's
// quantized bins after checking every tree fully; x and y are read in place.
// Returns rsq, loss_sum, n, SST, then loss_sumsq and sd_rsq (NULL unless
// with_sd).
Rcpp::List catboost_mivra_r2_fast(const Rcpp::NumericMatrix& x, const Rcpp::NumericVector& y,
                                  const Rcpp::List& model, double base_value, bool with_sd);
