// Reciprocal binomial coefficients and the folded complex dot product used
// with the conjugate-symmetric rows of the evaluation tables.
#pragma once

#include "common/eigen.h"

// Entry k is 1 / binom(m, k), k = 0..m; exactly symmetric in k.
Eigen::VectorXd inv_binom_coef(int m);

// Real part of sum_r a(r) * b(r) over all d points of a table row, given only
// the first n = length(a) points: for odd d every point past 0 stands for
// itself and its conjugate; for even d the last point (-1) counts once.
double complex_dot_v2(const Eigen::VectorXcd& a, const Eigen::VectorXcd& b, int d);
