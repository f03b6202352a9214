#include "catboost/block_routing.h"

#include <cstddef>
#include <cstdint>

namespace {

using mivra_catboost_core::QuantizedFeatureBins;
using mivra_catboost_core::QuantizedTreeRoute;

// Sets bit `shift` of every leaf whose row's bin is above the split
// position; with `first`, the leaf starts from 0. Branch-free over a
// contiguous column; a full block has a constant trip count and unaliased
// pointers, so the compiler vectorizes it without a scalar remainder.
template <class Bin>
void level_bit(const Bin* __restrict bins, Bin position, int shift, int n_block, bool first,
               int* __restrict leaf) {
  if (n_block == kRoutingBlockRows) {
    if (first) {
      for (int i = 0; i < kRoutingBlockRows; ++i) leaf[i] = static_cast<int>(bins[i] > position) << shift;
    } else {
      for (int i = 0; i < kRoutingBlockRows; ++i) leaf[i] |= static_cast<int>(bins[i] > position) << shift;
    }
  } else if (first) {
    for (int i = 0; i < n_block; ++i) leaf[i] = static_cast<int>(bins[i] > position) << shift;
  } else {
    for (int i = 0; i < n_block; ++i) leaf[i] |= static_cast<int>(bins[i] > position) << shift;
  }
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
    const int shift = depth - 1 - k;
    const unsigned position = route.split_bins[k];
    if (fb.uses_u16) {
      level_bit(fb.bins_u16.data() + first_row, static_cast<std::uint16_t>(position), shift,
                n_block, k == 0, leaf);
    } else {
      // Positions of an 8-bit feature are below its at most 255 borders.
      level_bit(fb.bins_u8.data() + first_row, static_cast<std::uint8_t>(position), shift,
                n_block, k == 0, leaf);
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
