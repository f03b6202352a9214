// The evaluation grid of the product-tree decomposition: the d-th roots of
// unity, the powers (1 + z)^a that raise a polynomial's degree without
// changing its Shapley-weighted coefficient sum, and the weights that read
// that sum off the grid values.
#pragma once

#include <Eigen/Dense>
#include <complex>
#include <vector>

struct EvalGrid {
  int d = 0;
  std::vector<std::complex<double>> points;  // z_k = exp(2 pi i k / d)
  Eigen::MatrixXcd lift_powers;               // (k, a): (1 + z_k)^a, a = 0..d
  Eigen::MatrixXcd grid_weights;              // column m: weights of degree below m
};

// z^e by square-and-multiply, e >= 0.
std::complex<double> int_power(std::complex<double> base, int e);

// The grid of d >= 1 points.
EvalGrid make_eval_grid(int d);

// For the values row_k (k = 0..d-1) of a polynomial R, a degree-raising
// exponent a and a shift b: the Shapley-weighted coefficient sum
// sum_j q_j * j! (m-1-j)! / m! of Q = R (1 + z)^a / (z + b), read as a
// polynomial of degree below m. 0 when m <= 0. Points where |z_k + b|^2 <
// 1e-24 are left out.
double grid_shapley_sum(const EvalGrid& grid, const std::complex<double>* row, int a, double b,
                        int m);
