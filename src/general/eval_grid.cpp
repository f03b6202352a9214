#include "general/eval_grid.h"

#include <cmath>

#include "general/complex_quotient.h"
#include "tables/binomial.h"

using cplx = std::complex<double>;

cplx int_power(cplx base, int e) {
  cplx y = (e & 1) ? base : cplx(1.0, 0.0);
  while ((e >>= 1) != 0) {
    base *= base;
    if (e & 1) y *= base;
  }
  return y;
}

EvalGrid make_eval_grid(int d) {
  EvalGrid grid;
  grid.d = d;
  grid.points.resize(d);
  for (int k = 0; k < d; ++k) {
    const double theta = (static_cast<double>(k) * 6.283185307179586) / static_cast<double>(d);
    grid.points[k] = k == 0 ? cplx(1.0, 0.0) : cplx(std::cos(theta), std::sin(theta));
  }
  grid.lift_powers.resize(d, d + 1);
  for (int a = 0; a <= d; ++a) {
    for (int k = 0; k < d; ++k) {
      grid.lift_powers(k, a) = int_power(cplx(grid.points[k].real() + 1.0, grid.points[k].imag()), a);
    }
  }
  // Column m solves B_m y = beta with B_m(r, c) = z_c^(m-1-r) and
  // beta_r = 1 / binom(m-1, r): then sum_c y_c z_c^j = 1 / binom(m-1, j).
  grid.grid_weights = Eigen::MatrixXcd::Zero(d, d + 1);
  for (int m = 1; m <= d; ++m) {
    Eigen::MatrixXcd B(m, m);
    for (int r = 0; r < m; ++r) {
      for (int c = 0; c < m; ++c) B(r, c) = int_power(grid.points[c], m - 1 - r);
    }
    const Eigen::VectorXcd beta = inv_binom_coef(m - 1).cast<cplx>();
    grid.grid_weights.col(m).head(m) = B.fullPivLu().solve(beta);
  }
  return grid;
}

double grid_shapley_sum(const EvalGrid& grid, const cplx* row, int a, double b, int m) {
  if (m <= 0) return 0.0;
  double s = 0.0;
  for (int k = 0; k < m; ++k) {
    const cplx divisor(grid.points[k].real() + b, grid.points[k].imag());
    const double divisor_norm = std::norm(divisor);
    if (divisor_norm < 1e-24) continue;
    const cplx q = quotient(row[k] * grid.lift_powers(k, a), divisor, divisor_norm);
    s += (q * grid.grid_weights(k, m)).real();
  }
  return s / static_cast<double>(m);
}
