// Per-leaf Shapley terms of one symmetric tree.
//
// For a leaf, v(S) is the tree's expected output when the features in S follow
// the leaf's branches and the others are averaged by the training covers (the
// path-dependent expectation of TreeSHAP). T0[f] is the Shapley value of f in
// v, T2[f] its Shapley value in v^2. Every row that reaches the leaf shares
// these terms, so callers compute them once per reached leaf.
#pragma once

#include <vector>

#include "catboost/oblivious_tree.h"

// Compact terms of leaf `leaf` (bit D - 1 - k is the branch at level k). The
// players are the distinct level features; features outside 0..n_features-1
// take part as players but are never listed. Entries whose T0 and T2 are both
// exactly 0 are left out. Outputs are emptied first; their storage is reused.
// Requires the heap layout of a checked tree and 0 <= leaf < 2^D.
void catboost_leaf_T0_T2_compact(const ObliviousTree& tree, int leaf, int n_features,
                                 std::vector<int>& features, std::vector<double>& t0,
                                 std::vector<double>& t2);

// Entry m is the mask over positions of `to` matching mask m over positions of
// `from` (an id repeated in `from` counts at its last position).
std::vector<int> project_masks(const std::vector<int>& from, const std::vector<int>& to);
