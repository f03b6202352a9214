// Totals of an R-squared decomposition: the total sum of squares of y and
// each feature's share of R-squared.
#pragma once

#include <cstddef>
#include <vector>

struct CatboostR2Result {
  std::vector<double> rsq;
  std::vector<double> loss_sum;
  int n = 0;
  double sst = 0.0;
};

// Sum over y of (y_i - mean)^2, in row order. Fails when y is empty or the
// sum is not positive (a NaN sum passes).
double total_sum_of_squares(const double* y, std::size_t m);

// rsq[f] = -loss_sum[f] / SST, with SST from all m values of y.
CatboostR2Result finish_r2(std::vector<double> loss_sum, int n_rows, const double* y,
                           std::size_t m);
