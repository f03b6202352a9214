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

// Spread of the per-row shares of each feature.
struct R2Spread {
  std::vector<double> loss_sumsq;  // sum over rows of the squared per-row share
  std::vector<double> sd_rsq;      // standard deviation estimate of rsq
  bool sd_defined = false;         // false below two rows: sd_rsq is then NaN
};

// From the n_rows x p per-row shares (column-major) and their column sums
// loss_sum: loss_sumsq[f] = sum_i M(i, f)^2, and with two or more rows
// v = (loss_sumsq[f] - loss_sum[f]^2 / n) / (n - 1), raised to 0 when
// negative, and sd_rsq[f] = sqrt(v n) / SST: the spread of the sum of n
// shares, as a share of SST.
R2Spread r2_spread(const std::vector<double>& per_row, int n_rows,
                   const std::vector<double>& loss_sum, double sst);
