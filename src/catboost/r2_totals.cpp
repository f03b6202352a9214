/*
 * Scales accumulated squared-error changes by the total sum of squares of y, giving per-feature
 * R-squared shares and, from per-row shares, their spread. finish_r2 computes that total itself,
 * while r2_spread divides by the `sst` it is handed, so both results are on one scale only if the
 * caller passes the same total.
 */
#include "catboost/r2_totals.h"

#include <cmath>
#include <limits>
#include <utility>

#include "common/fail.h"

double total_sum_of_squares(const double* y, std::size_t m) {
  const char* const message = "Cannot compute R2 decomposition when y has zero variance.";
  if (m == 0) mivra::fail(message);
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) sum += y[i];
  const double mean = sum / static_cast<double>(m);
  double sst = 0.0;
  for (std::size_t i = 0; i < m; ++i) sst += (y[i] - mean) * (y[i] - mean);
  // A constant y ends here, since the total is later a divisor; y = 1, 2, 3 has mean 2 and passes
  // with 2.
  if (sst <= 0.0) mivra::fail(message);
  return sst;
}

CatboostR2Result finish_r2(std::vector<double> loss_sum, int n_rows, const double* y,
                           std::size_t m) {
  CatboostR2Result out;
  out.sst = total_sum_of_squares(y, m);
  out.rsq.resize(loss_sum.size());
  // The sign flips because a drop in loss is a gain: loss_sum -1 with SST 2 gives 0.5. The move
  // below must wait until this loop has read the sums.
  for (std::size_t f = 0; f < loss_sum.size(); ++f) out.rsq[f] = (-loss_sum[f]) / out.sst;
  out.loss_sum = std::move(loss_sum);
  out.n = n_rows;
  return out;
}

R2Spread r2_spread(const std::vector<double>& per_row, int n_rows,
                   const std::vector<double>& loss_sum, double sst) {
  const std::size_t n = static_cast<std::size_t>(n_rows);
  const std::size_t p = loss_sum.size();
  // The column pointers below rely on this size.
  if (per_row.size() != n * p) mivra::fail("Per-row shares do not match the loss sums.");
  R2Spread out;
  out.loss_sumsq.assign(p, 0.0);
  out.sd_rsq.assign(p, std::numeric_limits<double>::quiet_NaN());
  out.sd_defined = n_rows >= 2;
  for (std::size_t f = 0; f < p; ++f) {
    const double* column = per_row.data() + f * n;
    double sumsq = 0.0;
    for (std::size_t i = 0; i < n; ++i) sumsq += column[i] * column[i];
    out.loss_sumsq[f] = sumsq;
    // One row would divide by zero below; its squared sum is already stored.
    if (!out.sd_defined) continue;
    const double rows = static_cast<double>(n);
    // Shares 1 and 3 give sumsq 10 and sum 4, so v = (10 - 16 / 2) / 1 = 2 and sd_rsq = sqrt(2 *
    // 2) / sst = 2 / sst.
    double v = (sumsq - loss_sum[f] * loss_sum[f] / rows) / (rows - 1.0);
    // Rounding can push the difference just below zero when the shares are nearly equal, and the
    // square root would then be NaN.
    if (v < 0.0) v = 0.0;  // a NaN stays NaN
    out.sd_rsq[f] = std::sqrt(v * rows) / sst;
  }
  return out;
}
