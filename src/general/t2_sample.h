// Shapley values of the squared prediction of one tree for one sample.
#pragma once

#include "common/eigen.h"

// Adds to row a of out, for every feature g of feats, the Shapley value of
//   G(T) = (sum_l v_l prod_{j in T} W(l, j))^2,  T a subset of feats.
// G is a sum over leaf pairs (f, r) of product games u(T) = prod_{j in T} a_j
// with a_j = W(f, j) W(r, j) over the d features J on either path. For such a
// game phi_g = (a_g - 1) sum_k s_d(k) e_k(a without g), read off the values of
// P(z) / (z + a_g), P(z) = prod_j (z + a_j), at the d-th roots of unity with
// row d of V; the rows are conjugate-symmetric, so h + 1 = d/2 + 1 points do.
//
// Preconditions (checked by the caller once per call): W and M are L x p from
// weight_into, v has L entries, feats lies in [0, p) without repeats, V and Z
// have at least length(feats) + 1 rows and length(feats) columns, and a is a
// row of out. Scratch lists are per thread and reused: no allocation per pair.
void T2_sample(int a, const Eigen::MatrixXd& W, const Eigen::MatrixXi& M,
               const Eigen::VectorXd& v, const Eigen::MatrixXcd& V, const Eigen::MatrixXcd& Z,
               Eigen::MatrixXd& out, const Eigen::VectorXi& feats);
