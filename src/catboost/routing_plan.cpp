#include "catboost/routing_plan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "common/fail.h"

namespace mivra_catboost_core {
namespace {

constexpr std::size_t kMaxBordersU8 = 255;
constexpr std::size_t kMaxBorders = 65535;

// Number of borders strictly below v: the position of the first border not
// less than v, found by a binary search whose halving step is a conditional
// move rather than a branch (the outcome is data-dependent and unpredictable).
// A NaN compares false throughout and lands at 0 here; the caller moves it.
// Requires at least one border.
inline std::size_t bins_below(float v, const float* borders, std::size_t n_borders) {
  std::size_t base = 0;
  std::size_t len = n_borders;
  // Invariant: the answer lies in [base, base + len].
  while (len > 1) {
    const std::size_t half = len / 2;
    base = borders[base + half] < v ? base + half : base;
    len -= half;
  }
  return base + (borders[base] < v ? 1 : 0);
}

// Bins one column: values at col[0], col[stride], ... for n_rows rows, each
// rounded to float first; a NaN gets bin K (nan_high) or 0. Rows are searched
// in groups of kLanes, the same halving steps in lockstep, so the searches'
// dependency chains overlap. Requires at least one border.
template <class Bin>
void bin_column(const double* col, std::size_t stride, std::size_t n_rows,
                const std::vector<float>& borders, bool nan_high, std::vector<Bin>& out) {
  constexpr std::size_t kLanes = 8;
  out.resize(n_rows);
  const float* b = borders.data();
  const std::size_t k = borders.size();
  const std::size_t nan_bin = nan_high ? k : 0;
  std::size_t r = 0;
  for (; r + kLanes <= n_rows; r += kLanes) {
    float v[kLanes];
    std::size_t base[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      v[l] = static_cast<float>(col[(r + l) * stride]);
      base[l] = 0;
    }
    for (std::size_t len = k; len > 1;) {
      const std::size_t half = len / 2;
      for (std::size_t l = 0; l < kLanes; ++l) base[l] = b[base[l] + half] < v[l] ? base[l] + half : base[l];
      len -= half;
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t bin = base[l] + (b[base[l]] < v[l] ? 1 : 0);
      out[r + l] = static_cast<Bin>(std::isnan(v[l]) ? nan_bin : bin);
    }
  }
  for (; r < n_rows; ++r) {
    const float v = static_cast<float>(col[r * stride]);
    out[r] = static_cast<Bin>(std::isnan(v) ? nan_bin : bins_below(v, b, k));
  }
}

}  // namespace

QuantizedRoutingPlan build_quantized_routing_plan(const double* x, int n_rows, int n_features,
                                                  bool column_major,
                                                  const std::vector<TreeRouteSpec>& specs,
                                                  const std::vector<int>& nan_as_max) {
  if (n_rows < 0 || n_features < 0) {
    mivra::fail("CatBoost routing data has a negative row or feature count.");
  }
  const std::size_t n = static_cast<std::size_t>(n_rows);
  const std::size_t p = static_cast<std::size_t>(n_features);
  if (nan_as_max.size() != p) mivra::fail("CatBoost missing-value metadata is incomplete.");

  // Every tree's route is checked completely, level by level, before the next.
  std::vector<std::vector<float>> borders(p);
  for (const TreeRouteSpec& route_spec : specs) {
    if (route_spec.split_features.size() != route_spec.split_borders.size()) {
      mivra::fail("CatBoost route metadata is inconsistent.");
    }
    for (std::size_t i = 0; i < route_spec.split_features.size(); ++i) {
      const int f = route_spec.split_features[i];
      const float b = route_spec.split_borders[i];
      if (f < 0 || f >= n_features || !std::isfinite(b)) {
        mivra::fail("CatBoost split metadata is invalid.");
      }
      borders[static_cast<std::size_t>(f)].push_back(b);
    }
  }

  QuantizedRoutingPlan plan;
  plan.feature_bins.resize(p);
  for (std::size_t f = 0; f < p; ++f) {
    std::vector<float>& list = borders[f];
    if (list.empty()) continue;
    std::sort(list.begin(), list.end());
    // Equal as floats, so -0 and +0 collapse into one border.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.size() > kMaxBorders) {
      mivra::fail("CatBoost feature has too many distinct split borders.");
    }
    QuantizedFeatureBins& fb = plan.feature_bins[f];
    fb.uses_u16 = list.size() > kMaxBordersU8;
    if (n == 0) continue;
    if (x == nullptr) mivra::fail("CatBoost routing data is missing.");
    const double* col = column_major ? x + f * n : x + f;
    const std::size_t stride = column_major ? 1 : p;
    const bool nan_high = nan_as_max[f] != 0;
    if (fb.uses_u16) {
      bin_column(col, stride, n, list, nan_high, fb.bins_u16);
    } else {
      bin_column(col, stride, n, list, nan_high, fb.bins_u8);
    }
  }

  plan.tree_routes.reserve(specs.size());
  for (const TreeRouteSpec& route_spec : specs) {
    QuantizedTreeRoute route;
    route.split_features = route_spec.split_features;
    route.split_bins.assign(route_spec.split_borders.size(), 0);
    for (std::size_t i = 0; i < route_spec.split_borders.size(); ++i) {
      const std::vector<float>& list = borders[static_cast<std::size_t>(route_spec.split_features[i])];
      const float b = route_spec.split_borders[i];
      const auto it = std::lower_bound(list.begin(), list.end(), b);
      if (it == list.end() || *it != b) {
        mivra::fail("CatBoost split border was not quantized consistently.");
      }
      route.split_bins[i] = static_cast<std::uint16_t>(it - list.begin());
    }
    plan.tree_routes.push_back(std::move(route));
  }
  return plan;
}

}  // namespace mivra_catboost_core
