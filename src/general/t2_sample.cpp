#include "general/t2_sample.h"

#include <cmath>
#include <complex>
#include <vector>

#include "common/interrupt.h"
#include "general/complex_quotient.h"

using cplx = std::complex<double>;

void T2_sample(int a, const Eigen::MatrixXd& W, const Eigen::MatrixXi& M,
               const Eigen::VectorXd& v, const Eigen::MatrixXcd& V, const Eigen::MatrixXcd& Z,
               Eigen::MatrixXd& out, const Eigen::VectorXi& feats) {
  // Per-thread scratch, grown to the feature count and never shrunk.
  thread_local std::vector<int> J;         // features of the pair
  thread_local std::vector<double> factor; // a_j for j in J
  thread_local std::vector<cplx> P;        // P at the points 0..h
  const std::size_t k = static_cast<std::size_t>(feats.size());
  if (J.capacity() < k) J.reserve(k);
  if (factor.capacity() < k) factor.reserve(k);
  if (P.capacity() < k / 2 + 1) P.reserve(k / 2 + 1);

  const Eigen::Index L = W.rows();
  for (Eigen::Index f = 0; f < L; ++f) {
    for (Eigen::Index r = f; r < L; ++r) {
      mivra::poll_interrupt();  // trees of many leaves take minutes
      J.clear();
      factor.clear();
      for (std::size_t t = 0; t < k; ++t) {
        const int j = feats[t];
        if (M(f, j) + M(r, j) > 0) {
          J.push_back(j);
          factor.push_back(W(f, j) * W(r, j));
        }
      }
      const int d = static_cast<int>(J.size());
      if (d == 0) continue;
      const int h = d / 2;
      P.assign(h + 1, cplx(1.0, 0.0));
      for (int t = 0; t <= h; ++t) {
        const cplx z = Z(d, t);
        cplx prod(1.0, 0.0);
        for (int u = 0; u < d; ++u) prod *= z + factor[u];
        P[t] = prod;
      }
      const double leaf_product = v[f] * v[r];
      for (int u = 0; u < d; ++u) {
        const double ag = factor[u];
        // Term at z = 1 always counts; the others stand for a conjugate pair,
        // except the point -1 of an even d.
        const cplx q0 = P[0] / (Z(d, 0) + ag);
        double s = (V(d, 0) * q0).real();
        for (int t = 1; t <= h; ++t) {
          const cplx divisor = Z(d, t) + ag;
          const double divisor_norm = std::norm(divisor);
          if (divisor_norm < 1e-18) continue;
          const cplx q = quotient(P[t], divisor, divisor_norm);
          const bool single = (d % 2 == 0) && t == h;
          s += ((single ? q : 2.0 * q) * V(d, t)).real();
        }
        double value = ((ag - 1.0) * s) * leaf_product;
        if (f != r) value += value;
        out(a, J[u]) += value;
      }
    }
  }
}
