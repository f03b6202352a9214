#include "catboost/r2_totals.h"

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
  if (sst <= 0.0) mivra::fail(message);
  return sst;
}

CatboostR2Result finish_r2(std::vector<double> loss_sum, int n_rows, const double* y,
                           std::size_t m) {
  CatboostR2Result out;
  out.sst = total_sum_of_squares(y, m);
  out.rsq.resize(loss_sum.size());
  for (std::size_t f = 0; f < loss_sum.size(); ++f) out.rsq[f] = (-loss_sum[f]) / out.sst;
  out.loss_sum = std::move(loss_sum);
  out.n = n_rows;
  return out;
}
