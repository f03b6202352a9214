// The evaluation grid of the product-tree decomposition.
//
// A polynomial P(z) of degree at most m is carried by its values
//   P~(t) = (1 - t)^m P(t / (1 - t))
// at points t in (0, 1). In this form
//   - raising the degree by a factor (1 + z) changes nothing: (1 - t)(1 + z) = 1,
//     so polynomials of different degrees add directly;
//   - a factor (z + g) becomes (g (1 - t) + t), positive for g >= 0;
//   - the Shapley-weighted coefficient sum of a polynomial Q of degree below m,
//     sum_j q_j j! (m-1-j)! / m!, is the integral over [0, 1] of its form
//     (1 - t)^(m-1) Q(t / (1 - t)), since the integral of t^j (1 - t)^(m-1-j)
//     is exactly that weight.
// The grid is the Gauss-Legendre rule on [0, 1] with ceil(d / 2) points,
// exact for the integrands of degree below d that occur. Every value and
// weight is positive, so sums of many leaf pairs lose nothing to
// cancellation, whatever the degrees involved.
#pragma once

#include <vector>

struct EvalGrid {
  int d = 0;                         // the largest number of features on a pair path
  std::vector<double> points;        // t_k in (0, 1), ascending
  std::vector<double> complements;   // 1 - t_k, computed without cancellation
  std::vector<double> grid_weights;  // Gauss-Legendre weights on [0, 1]
};

// The grid for polynomials of degree up to d >= 1.
EvalGrid make_eval_grid(int d);

// Number of grid points, ceil(d / 2).
inline int grid_size(const EvalGrid& grid) { return static_cast<int>(grid.points.size()); }

// The form value of the factor (z + g) at point k: g (1 - t_k) + t_k.
inline double factor_form(const EvalGrid& grid, int k, double g) {
  return g * grid.complements[k] + grid.points[k];
}

// For the form values row_k of a polynomial R of degree m: the
// Shapley-weighted coefficient sum of R / (z + b) read as a polynomial of
// degree below m. The same functional for every m, so the sum for R raised
// to a higher degree is the same number.
double grid_shapley_sum(const EvalGrid& grid, const double* row, double b);
