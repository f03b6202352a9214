#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "treeshap/path_element.h"

namespace {

struct Split {
  double zero, one;
};

// Path of the root element followed by the given splits, built by extension.
std::vector<PathElement> build_path(const std::vector<Split>& splits) {
  std::vector<PathElement> path(splits.size() + 1);
  extend_path(path.data(), 0, 1.0, 1.0, -1);
  for (std::size_t i = 0; i < splits.size(); ++i) {
    extend_path(path.data(), static_cast<int>(i + 1), splits[i].zero, splits[i].one, static_cast<int>(i));
  }
  return path;
}

// Weight of subsets of size j: e_j j! (n - j)! / (n + 1)!, with e_j the sum
// over j-element choices of their one fractions times the others' zero
// fractions, found by enumerating all 2^n choices.
std::vector<double> weights_by_enumeration(const std::vector<Split>& splits) {
  const int n = static_cast<int>(splits.size());
  std::vector<double> e(n + 1, 0.0);
  for (unsigned mask = 0; mask < (1u << n); ++mask) {
    double prod = 1.0;
    int size = 0;
    for (int i = 0; i < n; ++i) {
      const bool in = (mask >> i) & 1u;
      prod *= in ? splits[i].one : splits[i].zero;
      size += in;
    }
    e[size] += prod;
  }
  std::vector<double> w(n + 1);
  for (int j = 0; j <= n; ++j) {
    w[j] = e[j] * std::tgamma(j + 1.0) * std::tgamma(n - j + 1.0) / std::tgamma(n + 2.0);
  }
  return w;
}

std::vector<Split> random_splits(std::mt19937& rng, int n) {
  std::uniform_real_distribution<double> u(0.05, 1.0);
  std::vector<Split> s(n);
  for (auto& sp : s) sp = {u(rng), (rng() % 2) ? 1.0 : 0.0};
  return s;
}

TEST(TreeshapPath, ExtensionGivesSubsetSizeWeights) {
  std::mt19937 rng(5);
  for (int n = 0; n <= 9; ++n) {
    const auto splits = random_splits(rng, n);
    const auto path = build_path(splits);
    const auto want = weights_by_enumeration(splits);
    ASSERT_EQ(path[0].feature_index, -1);
    for (int j = 0; j <= n; ++j) EXPECT_NEAR(path[j].pweight, want[j], 1e-15) << "n=" << n << " j=" << j;
  }
}

TEST(TreeshapPath, UnwindingAnElementGivesThePathBuiltWithoutIt) {
  std::mt19937 rng(11);
  for (int n = 1; n <= 8; ++n) {
    const auto splits = random_splits(rng, n);
    for (int k = 1; k <= n; ++k) {
      auto path = build_path(splits);
      const double sum = unwound_path_sum(path.data(), n + 1, k);
      unwind_path(path.data(), n + 1, k);
      auto without = splits;
      without.erase(without.begin() + (k - 1));
      const auto want = build_path(without);
      double weight_sum = 0.0;
      for (int j = 0; j < n; ++j) {
        EXPECT_EQ(path[j].feature_index, j == 0 ? -1 : (j < k ? j - 1 : j));
        EXPECT_EQ(path[j].zero_fraction, want[j].zero_fraction);
        EXPECT_EQ(path[j].one_fraction, want[j].one_fraction);
        EXPECT_NEAR(path[j].pweight, want[j].pweight, 1e-14) << "n=" << n << " k=" << k << " j=" << j;
        weight_sum += path[j].pweight;
      }
      // The unwound sum is read off the path without changing it.
      EXPECT_NEAR(sum, weight_sum, 1e-14) << "n=" << n << " k=" << k << " one=" << splits[k - 1].one;
    }
  }
}

}  // namespace
