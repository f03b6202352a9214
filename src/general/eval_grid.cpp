#include "general/eval_grid.h"

#include <cmath>

namespace {

// P_n(x) by the three-term recurrence, and P_n'(x) from P_n and P_{n-1}.
double legendre_derivative(int n, double x, double* value) {
  double p1 = 1.0, p2 = 0.0;
  for (int j = 1; j <= n; ++j) {
    const double p3 = p2;
    p2 = p1;
    p1 = ((2.0 * j - 1.0) * x * p2 - (j - 1.0) * p3) / j;
  }
  *value = p1;
  return n * (x * p1 - p2) / (x * x - 1.0);
}

}  // namespace

EvalGrid make_eval_grid(int d) {
  EvalGrid grid;
  grid.d = d;
  const int n = (d + 1) / 2;
  grid.points.resize(n);
  grid.complements.resize(n);
  grid.grid_weights.resize(n);
  // Roots of the Legendre polynomial P_n on [-1, 1] by Newton's method from
  // the usual cosine guesses, symmetric pairs at once; x_i decreasing.
  const double pi = 3.141592653589793;
  for (int i = 0; i < (n + 1) / 2; ++i) {
    double x = std::cos(pi * (i + 0.75) / (n + 0.5));
    double value = 0.0;
    for (int iter = 0; iter < 100; ++iter) {
      const double slope = legendre_derivative(n, x, &value);
      const double step = value / slope;
      x -= step;
      if (std::fabs(step) <= 1e-16) break;
    }
    // The derivative at the converged root gives the weight.
    const double derivative = legendre_derivative(n, x, &value);
    const double w = 1.0 / ((1.0 - x * x) * derivative * derivative);  // half the [-1, 1] weight
    // t = (1 - x) / 2 ascends as x descends; the mirror point is 1 - t.
    const int lo = i, hi = n - 1 - i;
    grid.points[lo] = (1.0 - x) / 2.0;
    grid.complements[lo] = (1.0 + x) / 2.0;
    grid.points[hi] = (1.0 + x) / 2.0;
    grid.complements[hi] = (1.0 - x) / 2.0;
    grid.grid_weights[lo] = w;
    grid.grid_weights[hi] = w;
  }
  return grid;
}

double grid_shapley_sum(const EvalGrid& grid, const double* row, double b) {
  double s = 0.0;
  const int n = grid_size(grid);
  for (int k = 0; k < n; ++k) s += grid.grid_weights[k] * row[k] / factor_form(grid, k, b);
  return s;
}
