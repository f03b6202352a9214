/*
 * Builds the two evaluation tables, one row per degree d up to n: the d-th roots of unity, and the
 * weights that turn polynomial values at those roots into a Shapley-weighted sum of coefficients.
 * Column r means the same point in both tables, so code that pairs them entry by entry depends on
 * this shared order.
 */
#include "tables/complex_tables.h"

#include <cmath>

#include "common/fail.h"
#include "tables/binomial.h"

namespace {
constexpr double kTwoPi = 6.283185307179586;

void require_non_negative(int n) {
  if (n < 0) mivra::fail("table bound n must be a non-negative integer, got %d", n);
}
}  // namespace

Eigen::MatrixXcd store_complex_root(int n) {
  require_non_negative(n);
  // Row 0 and the entries with r >= d stay zero; for n = 0 the table has one row and no columns.
  Eigen::MatrixXcd z = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(n) + 1, n);
  for (int d = 1; d <= n; ++d) {
    z(d, 0) = std::complex<double>(1.0, 0.0);
    for (int r = 1; r < d; ++r) {
      // Each angle is computed from r directly, so rounding does not build up along the row.
      const double t = (static_cast<double>(r) * kTwoPi) / static_cast<double>(d);
      z(d, r) = std::complex<double>(std::cos(t), std::sin(t));
    }
  }
  return z;
}

Eigen::MatrixXcd complex_v_invc_degree(int d) {
  // Powers of the conjugate points u_c = exp(-2 pi i c / d) by repeated
  // multiplication, scaled by 1/d: the inverse Vandermonde matrix.
  Eigen::MatrixXcd m(d, d);
  for (int c = 0; c < d; ++c) {
    const double phi = (static_cast<double>(c) * -kTwoPi) / static_cast<double>(d);
    const double ure = std::cos(phi), uim = std::sin(phi);
    double pre = 1.0, pim = 0.0;
    for (int k = 0; k < d; ++k) {
      m(c, k) = std::complex<double>(pre, pim);
      // Both new parts need the old pre and pim, hence the temporaries.
      const double nre = pre * ure - pim * uim;
      const double nim = pre * uim + pim * ure;
      pre = nre;
      pim = nim;
    }
  }
  const double dd = static_cast<double>(d);
  for (Eigen::Index i = 0; i < m.size(); ++i) {
    m.data()[i] = std::complex<double>(m.data()[i].real() / dd, m.data()[i].imag() / dd);
  }
  // Shapley weights without their 1/d, applied as a real vector; the second
  // division by d restores it.
  const Eigen::VectorXd b = inv_binom_coef(d - 1);
  Eigen::MatrixXcd y(d, 1);
  for (int c = 0; c < d; ++c) {
    double re = 0.0, im = 0.0;
    for (int k = 0; k < d; ++k) {
      re += m(c, k).real() * b(k);
      im += m(c, k).imag() * b(k);
    }
    // For d = 3, b is 1, 1/2, 1 and the first row of m is all 1/3, so entry 0 is (2.5 / 3) / 3,
    // about 0.278.
    y(c, 0) = std::complex<double>(re / dd, im / dd);
  }
  return y;
}

Eigen::MatrixXcd store_complex_v_invc(int n) {
  require_non_negative(n);
  Eigen::MatrixXcd v = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(n) + 1, n);
  for (int d = 1; d <= n; ++d) {
    const Eigen::MatrixXcd y = complex_v_invc_degree(d);
    for (int r = 0; r < d; ++r) v(d, r) = y(r, 0);
  }
  return v;
}
