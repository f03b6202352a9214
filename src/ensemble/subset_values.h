// Tables of a tree's path-dependent expectation over every subset of its
// own players: entry s (bit k: tree.features[k] known) is E[f | x_S] for the
// row whose decisions are given. Used by the whole-model game and by the
// log-loss game of logit models, which need the values of every subset
// rather than Shapley values of a square. Plain C++: no R headers.
#pragma once

#include <cstddef>

#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

// E[f | x_S] of the subtree at u for every subset S of the tree's local
// players, into out (size entries, size = 2^features); left[v] is 1 when the
// row goes left at split v. below: free space for the deeper levels, two
// tables per level (2 * depth + 2 tables of `size` entries suffice).
void subtree_values(const PreparedTree& tree, const unsigned char* left, int u, double* out, double* below,
                    std::size_t size);

// Tables needed by subtree_values() from the root, out included.
inline std::size_t subtree_tables(const PreparedTree& tree) { return 2 * static_cast<std::size_t>(tree.depth) + 3; }

}  // namespace mivra_ensemble
