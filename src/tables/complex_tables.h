// The roots-of-unity table Z and the inverse Vandermonde table V.
//
// Both are (n+1) x n complex matrices; row d (1 <= d <= n) serves polynomials
// of degree below d. Z(d, r) = exp(2 pi i r / d) and row d of V is
// A_d^{-1} s_d, with A_d the Vandermonde matrix of those points and s_d the
// Shapley weights 1 / (d binom(d-1, k)). Hence for deg P < d:
//   sum_r V(d, r) P(Z(d, r)) = sum_j p_j s_d(j).
#pragma once

#include "common/eigen.h"

Eigen::MatrixXcd store_complex_root(int n);
Eigen::MatrixXcd store_complex_v_invc(int n);

// Row d of V as a d x 1 matrix.
Eigen::MatrixXcd complex_v_invc_degree(int d);
