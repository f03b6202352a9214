// Which way a sample goes at an internal node of a general tree.
#pragma once

#include <cmath>

#include "general/tree_summary.h"

// NaN follows default_left; otherwise xgboost trees send the value left when
// it lies strictly below the threshold in single precision, the others when
// it is at most the threshold in double precision.
inline bool split_goes_left(double value, double threshold, int default_left, bool xgboost_split) {
  if (std::isnan(value)) return default_left != 0;
  if (xgboost_split) return static_cast<float>(threshold) > static_cast<float>(value);
  return threshold >= value;
}

// The rule at node v of a tree, for the sample value of the node's feature.
inline bool split_goes_left(const TreeSummary& tree, int v, double value) {
  return split_goes_left(value, tree.threshold[v], tree.default_left[v], tree.xgboost_split);
}
