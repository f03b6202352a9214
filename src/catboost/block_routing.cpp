#include "catboost/block_routing.h"

#include <cstddef>
#include <cstdint>

namespace {

using mivra_catboost_core::QuantizedFeatureBins;
using mivra_catboost_core::QuantizedTreeRoute;

// Sets `bit` in every leaf whose row's bin is above the split position.
// Branch-free over a contiguous column, so the loop vectorizes.
template <class Bin>
void add_level_bit(const Bin* bins, Bin position, int bit, int n_block, int* leaf) {
  for (int i = 0; i < n_block; ++i) leaf[i] |= bins[i] > position ? bit : 0;
}

template <class Bin>
void first_level_bit(const Bin* bins, Bin position, int bit, int n_block, int* leaf) {
  for (int i = 0; i < n_block; ++i) leaf[i] = bins[i] > position ? bit : 0;
}

}  // namespace

void route_block(const std::vector<QuantizedFeatureBins>& feature_bins,
                 const QuantizedTreeRoute& route, int first_row, int n_block, int* leaf) {
  const int depth = static_cast<int>(route.split_features.size());
  if (depth == 0) {
    for (int i = 0; i < n_block; ++i) leaf[i] = 0;
    return;
  }
  for (int k = 0; k < depth; ++k) {
    const QuantizedFeatureBins& fb = feature_bins[static_cast<std::size_t>(route.split_features[k])];
    const int bit = 1 << (depth - 1 - k);
    const unsigned position = route.split_bins[k];
    if (fb.uses_u16) {
      const std::uint16_t* bins = fb.bins_u16.data() + first_row;
      const auto q = static_cast<std::uint16_t>(position);
      if (k == 0) first_level_bit(bins, q, bit, n_block, leaf);
      else add_level_bit(bins, q, bit, n_block, leaf);
    } else {
      // Positions of an 8-bit feature are below its at most 255 borders.
      const std::uint8_t* bins = fb.bins_u8.data() + first_row;
      const auto q = static_cast<std::uint8_t>(position);
      if (k == 0) first_level_bit(bins, q, bit, n_block, leaf);
      else add_level_bit(bins, q, bit, n_block, leaf);
    }
  }
}

bool route_fits_plan(const std::vector<QuantizedFeatureBins>& feature_bins,
                     const QuantizedTreeRoute& route, int n_rows) {
  if (route.split_features.size() != route.split_bins.size()) return false;
  if (route.split_features.size() > 30) return false;
  for (std::size_t k = 0; k < route.split_features.size(); ++k) {
    const int f = route.split_features[k];
    if (f < 0 || static_cast<std::size_t>(f) >= feature_bins.size()) return false;
    const QuantizedFeatureBins& fb = feature_bins[static_cast<std::size_t>(f)];
    const std::size_t rows = fb.uses_u16 ? fb.bins_u16.size() : fb.bins_u8.size();
    if (rows != static_cast<std::size_t>(n_rows)) return false;
    if (!fb.uses_u16 && route.split_bins[k] > 254) return false;
  }
  return true;
}
