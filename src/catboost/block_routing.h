// Leaf indices of a block of rows, read from the quantized bins of a forest.
#pragma once

#include <vector>

#include "catboost/routing_plan.h"

// Rows routed together: the leaf indices of one block stay in cache while the
// block's rows are accumulated.
constexpr int kRoutingBlockRows = 4096;

// Writes the leaf index of rows first_row .. first_row + n_block - 1 of one
// tree into leaf[0 .. n_block - 1]. Bit D - 1 - k is set when the row's bin of
// level k's feature is above the level's split position (the float-rounded
// value is above the float-rounded threshold), so level 0 is the most
// significant bit. One pass per level over a contiguous bin column. Leaf is
// int, or std::uint8_t for trees of depth 8 or less (16 leaves per vector
// step instead of 4). Requires bins for those rows of every feature of the
// route (see route_fits_plan).
template <class Leaf>
void route_block(const std::vector<mivra_catboost_core::QuantizedFeatureBins>& feature_bins,
                 const mivra_catboost_core::QuantizedTreeRoute& route, int first_row,
                 int n_block, Leaf* leaf);

// True when the route has at most 30 levels, each naming a feature of the plan
// whose bin column holds n_rows bins, with an 8-bit column's position below 255.
bool route_fits_plan(const std::vector<mivra_catboost_core::QuantizedFeatureBins>& feature_bins,
                     const mivra_catboost_core::QuantizedTreeRoute& route, int n_rows);
