// The per-leaf plan of an oblivious tree: every leaf's TreeSHAP values and
// squared-prediction Shapley terms over the tree's local players, computed
// once for all the rows that reach it.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

struct ObliviousPlan {
  int features = 0;  // local players
  // Leaf c's terms from c * 2 * features: its TreeSHAP values of the local
  // players, then their squared-prediction terms, so that a row reads both
  // from one place.
  std::vector<double> terms;
};

// Requires tree.levels.depth >= 1.
ObliviousPlan make_oblivious_plan(const PreparedTree& tree);

// Arithmetic steps of make_oblivious_plan (every leaf's tables and Shapley
// sums), and the plan's bytes, for the cost model.
double oblivious_plan_steps(const PreparedTree& tree);
std::int64_t oblivious_plan_bytes(const PreparedTree& tree);

}  // namespace mivra_ensemble
