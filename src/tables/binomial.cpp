/*
 * Builds the reciprocal binomials behind the Shapley weights and evaluates a conjugate-symmetric
 * sum from about half of its points.
 */
#include "tables/binomial.h"

#include <new>

Eigen::VectorXd inv_binom_coef(int m) {
  // m = -1 is allowed and yields an empty vector.
  if (m < -1) throw std::bad_array_new_length();
  const Eigen::Index len = static_cast<Eigen::Index>(m) + 1;
  Eigen::VectorXd c(len);
  if (len == 0) return c;
  c(0) = 1.0;
  const int h = m / 2;
  if (m >= 2) {
    double x = 1.0;
    for (int k = 1; k <= h; ++k) {
      // Multiplying before dividing keeps x a whole number while the product is exactly
      // representable: for m = 4, 1*4/1 = 4, then 4*3/2 = 6.
      x = (x * static_cast<double>(m + 1 - k)) / static_cast<double>(k);
      c(k) = x;
    }
  }
  // Mirror the first half so the result is symmetric bit for bit.
  for (int k = h + 1; k <= m; ++k) c(k) = c(m - k);
  Eigen::VectorXd inv(len);
  for (Eigen::Index k = 0; k < len; ++k) inv(k) = 1.0 / c(k);
  return inv;
}

namespace {
inline double re_mul(const std::complex<double>& x, const std::complex<double>& y) {
  return x.real() * y.real() - x.imag() * y.imag();
}
}  // namespace

// Needs at least one point, with n = d/2 + 1 rounded down: d = 5 weights its points 1, 2, 2 and d
// = 4 weights them 1, 2, 1.
double complex_dot_v2(const Eigen::VectorXcd& a, const Eigen::VectorXcd& b, int d) {
  const Eigen::Index n = a.size();
  double s = re_mul(a(0), b(0));
  if (d % 2 != 0) {
    for (Eigen::Index i = 1; i < n; ++i) s += re_mul(2.0 * a(i), b(i));
  } else {
    for (Eigen::Index i = 1; i < n - 1; ++i) s += re_mul(2.0 * a(i), b(i));
    s += re_mul(a(n - 1), b(n - 1));
  }
  return s;
}
