#include "catboost/block_routing.h"

#include <cstddef>
#include <cstdint>

namespace {

using mivra_catboost_core::QuantizedFeatureBins;
using mivra_catboost_core::QuantizedTreeRoute;

// Sets `bit` in every leaf whose row's bin is above the split position; with
// `first`, the leaf starts from 0. Branch-free over a contiguous column; a
// full block has a constant trip count and unaliased pointers, so the
// compiler vectorizes it (a compare, a mask and an or per vector) without a
// scalar remainder.
template <class Bin, class Leaf>
void level_bit(const Bin* __restrict bins, Bin position, Leaf bit, int n_block, bool first,
               Leaf* __restrict leaf) {
  const Leaf none = 0;
  if (n_block == kRoutingBlockRows) {
    if (first) {
      for (int i = 0; i < kRoutingBlockRows; ++i) leaf[i] = bins[i] > position ? bit : none;
    } else {
      for (int i = 0; i < kRoutingBlockRows; ++i) leaf[i] |= bins[i] > position ? bit : none;
    }
  } else if (first) {
    // Shorter blocks: a product rather than a select keeps the loop branch-free.
    for (int i = 0; i < n_block; ++i) leaf[i] = static_cast<Leaf>((bins[i] > position) * bit);
  } else {
    for (int i = 0; i < n_block; ++i) leaf[i] |= static_cast<Leaf>((bins[i] > position) * bit);
  }
}

}  // namespace

template <class Leaf>
void route_block(const std::vector<QuantizedFeatureBins>& feature_bins,
                 const QuantizedTreeRoute& route, int first_row, int n_block, Leaf* leaf) {
  const int depth = static_cast<int>(route.split_features.size());
  if (depth == 0) {
    for (int i = 0; i < n_block; ++i) leaf[i] = 0;
    return;
  }
  for (int k = 0; k < depth; ++k) {
    const QuantizedFeatureBins& fb = feature_bins[static_cast<std::size_t>(route.split_features[k])];
    const auto bit = static_cast<Leaf>(1 << (depth - 1 - k));
    const unsigned position = route.split_bins[k];
    if (fb.uses_u16) {
      level_bit(fb.bins_u16.data() + first_row, static_cast<std::uint16_t>(position), bit,
                n_block, k == 0, leaf);
    } else {
      // Positions of an 8-bit feature are below its at most 255 borders.
      level_bit(fb.bins_u8.data() + first_row, static_cast<std::uint8_t>(position), bit,
                n_block, k == 0, leaf);
    }
  }
}

template void route_block<int>(const std::vector<QuantizedFeatureBins>&, const QuantizedTreeRoute&,
                               int, int, int*);
template void route_block<std::uint8_t>(const std::vector<QuantizedFeatureBins>&,
                                        const QuantizedTreeRoute&, int, int, std::uint8_t*);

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
