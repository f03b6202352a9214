/*
 * Checks the reciprocal binomial vector, the folded complex dot product and the complex V tables
 * against references worked out here. binom_exact supplies the coefficients in long double, so the
 * expected values carry less rounding error than the doubles under test wherever long double is
 * wider. The folding rules are first pinned on short vectors; the dot product is then applied to
 * table rows and powers of the stored roots, which must give back the Shapley weights.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "tables/binomial.h"
#include "tables/complex_tables.h"

namespace {

// Exact binomial coefficient for small m, in long double.
long double binom_exact(int m, int k) {
  long double r = 1.0L;
  // Multiplying before dividing keeps r a whole binomial coefficient after each step: for m = 5, k
  // = 2 it goes 1, 4, 10.
  for (int i = 1; i <= k; ++i) r = r * (m - k + i) / i;
  return r;
}

TEST(InvBinomCoef, SmallOrders) {
  const std::vector<std::vector<double>> expected = {
      {1}, {1, 1}, {1, 0.5, 1}, {1, 0.25, 1.0 / 6, 0.25, 1},
      {1, 0.2, 0.1, 0.1, 0.2, 1}};
  // Order 3 is left out, so expected is matched by position in this list, not by order.
  const std::vector<int> orders = {0, 1, 2, 4, 5};
  for (std::size_t t = 0; t < orders.size(); ++t) {
    const Eigen::VectorXd got = inv_binom_coef(orders[t]);
    ASSERT_EQ(got.size(), static_cast<Eigen::Index>(expected[t].size()));
    for (Eigen::Index k = 0; k < got.size(); ++k) EXPECT_DOUBLE_EQ(got(k), expected[t][k]);
  }
  const Eigen::VectorXd seven = inv_binom_coef(7);
  const double e7[] = {1, 1.0 / 7, 1.0 / 21, 1.0 / 35, 1.0 / 35, 1.0 / 21, 1.0 / 7, 1};
  for (int k = 0; k < 8; ++k) EXPECT_DOUBLE_EQ(seven(k), e7[k]);
}

TEST(InvBinomCoef, SymmetricAndCorrectlyRoundedUpTo54) {
  for (int m = 0; m <= 120; ++m) {
    const Eigen::VectorXd c = inv_binom_coef(m);
    for (int k = 0; k <= m; ++k) EXPECT_EQ(c(k), c(m - k)) << "m=" << m << " k=" << k;
    if (m <= 54) {
      for (int k = 0; k <= m; ++k) {
        EXPECT_EQ(c(k), static_cast<double>(1.0L / binom_exact(m, k))) << "m=" << m << " k=" << k;
      }
    }
  }
}

TEST(InvBinomCoef, OverflowGivesZeroReciprocalsAndNegativeOrderIsRefused) {
  const Eigen::VectorXd c = inv_binom_coef(1021);
  EXPECT_EQ(c(510), 0.0);
  EXPECT_EQ(c(511), 0.0);
  EXPECT_GT(c(495), 0.0);
  // Order m yields m + 1 entries, so -1 gives an empty vector, while -2 would need a negative size
  // and has to throw.
  EXPECT_EQ(inv_binom_coef(-1).size(), 0);
  EXPECT_THROW(inv_binom_coef(-2), std::bad_alloc);
}

TEST(ComplexDotV2, FoldingRules) {
  using C = std::complex<double>;
  Eigen::VectorXcd a(3), b(3);
  a << C(1, 2), C(3, -1), C(0.5, 0.25);
  b << C(2, 1), C(-1, 4), C(2, -2);
  auto re = [](C x, C y) { return (x * y).real(); };
  // For odd d = 5, entries 1 and 2 also stand for their conjugate partners 4 and 3 and count
  // twice. For even d = 4, entry 2 is its own partner and counts once.
  EXPECT_DOUBLE_EQ(complex_dot_v2(a, b, 5), re(a(0), b(0)) + 2 * re(a(1), b(1)) + 2 * re(a(2), b(2)));
  EXPECT_DOUBLE_EQ(complex_dot_v2(a, b, 4), re(a(0), b(0)) + 2 * re(a(1), b(1)) + re(a(2), b(2)));
  Eigen::VectorXcd a1 = a.head(1), a2 = a.head(2);
  EXPECT_DOUBLE_EQ(complex_dot_v2(a1, b, 3), re(a(0), b(0)));
  EXPECT_DOUBLE_EQ(complex_dot_v2(a1, b, 2), 2 * re(a(0), b(0)));
  EXPECT_DOUBLE_EQ(complex_dot_v2(a2, b, 2), re(a(0), b(0)) + re(a(1), b(1)));
}

TEST(ComplexDotV2, FoldedSumOfMonomialsGivesShapleyWeights) {
  const int n = 24;
  const Eigen::MatrixXcd v = store_complex_v_invc(n);
  const Eigen::MatrixXcd z = store_complex_root(n);
  for (int d = 1; d <= n; ++d) {
    const int h = d / 2;
    Eigen::VectorXcd a = v.row(d).head(h + 1).transpose();
    for (int j = 0; j < d; ++j) {
      Eigen::VectorXcd b(h + 1);
      for (int r = 0; r <= h; ++r) b(r) = std::pow(z(d, r), j);
      // The weight is j! (d - 1 - j)! / d!; for d = 3 it is 1/3, 1/6, 1/3.
      const double exact = 1.0 / (d * static_cast<double>(binom_exact(d - 1, j)));
      EXPECT_NEAR(complex_dot_v2(a, b, d), exact, 1e-13) << "d=" << d << " j=" << j;
    }
  }
}

TEST(ComplexVInvcDegree, MatchesTableRowsAndClosedForm) {
  const Eigen::MatrixXcd v = store_complex_v_invc(10);
  for (int d = 1; d <= 10; ++d) {
    const Eigen::MatrixXcd row = complex_v_invc_degree(d);
    ASSERT_EQ(row.rows(), d);
    ASSERT_EQ(row.cols(), 1);
    for (int r = 0; r < d; ++r) {
      EXPECT_EQ(row(r, 0), v(d, r));
      // V(d, r) = (1/d^2) sum_k conj(z_r)^k / binom(d-1, k)
      std::complex<long double> s = 0;
      for (int k = 0; k < d; ++k) {
        // The minus sign gives the conjugate root. For d = 2 the sums are (1 + 1) / 4 = 0.5 at r =
        // 0 and (1 - 1) / 4 = 0 at r = 1.
        const long double ang = -2.0L * 3.14159265358979323846264338327950288L * r * k / d;
        s += std::complex<long double>(std::cos(ang), std::sin(ang)) / binom_exact(d - 1, k);
      }
      s /= static_cast<long double>(d) * d;
      EXPECT_NEAR(row(r, 0).real(), static_cast<double>(s.real()), 1e-14);
      EXPECT_NEAR(row(r, 0).imag(), static_cast<double>(s.imag()), 1e-14);
    }
  }
}

}  // namespace
