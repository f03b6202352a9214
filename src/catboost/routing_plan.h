// Quantized routing plan of a forest of symmetric trees: every split border
// of a feature becomes a position in that feature's sorted list of distinct
// float borders, and every row's value becomes its bin (how many borders lie
// below it). A row then goes right at a split exactly when its bin is greater
// than the split's position, one unsigned comparison of small integers.
#pragma once

#include <cstdint>
#include <vector>

namespace mivra_catboost_core {

// The splits of one symmetric tree, level 0 first.
struct TreeRouteSpec {
  std::vector<int> split_features;
  std::vector<float> split_borders;
};

// The bins of one feature column, one per row. Only the vector selected by
// uses_u16 is filled; a feature no split uses keeps both empty.
struct QuantizedFeatureBins {
  bool uses_u16 = false;
  std::vector<std::uint8_t> bins_u8;
  std::vector<std::uint16_t> bins_u16;
};

// One tree's splits as (feature, border position) pairs.
struct QuantizedTreeRoute {
  std::vector<int> split_features;
  std::vector<std::uint16_t> split_bins;
};

struct QuantizedRoutingPlan {
  std::vector<QuantizedFeatureBins> feature_bins;
  std::vector<QuantizedTreeRoute> tree_routes;
};

// Builds the plan for the n_rows x n_features block x (column_major: element
// (r, f) at x[f * n_rows + r], else at x[r * n_features + f]). Values and
// borders compare in single precision; a NaN gets bin K (all borders below)
// when nan_as_max[f] is non-zero and bin 0 otherwise. Only features that some
// split uses are read. Throws std::runtime_error on bad metadata.
QuantizedRoutingPlan build_quantized_routing_plan(const double* x, int n_rows, int n_features,
                                                  bool column_major,
                                                  const std::vector<TreeRouteSpec>& specs,
                                                  const std::vector<int>& nan_as_max);

}  // namespace mivra_catboost_core
