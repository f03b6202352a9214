// Covers of general trees counted on data: the rows (or the weights of the
// rows) that pass through every node when the rows are routed under the rule
// "left when x <= threshold" (or, at a level-set split, "left when x is one
// of the node's categories"), a missing value (NaN) going to the child named
// by default_left. The forest adapters count each tree's covers this way on
// the training rows, weighted by the tree's in-bag counts when the fit kept
// them.
#pragma once

#include <cstdint>

namespace mivra_ensemble {

// A tree's node arrays, borrowed from the caller: 0-based children (-1 at
// leaves), 0-based split features, thresholds, and default_left (nonzero:
// a missing value goes left; nullptr: every missing value goes right).
// category_offset (n_nodes + 1 entries, or nullptr for a tree without
// level-set splits) and category_bits hold the nodes' category sets as
// TreeNodes does.
struct RoutingTree {
  const int* children_left = nullptr;
  const int* children_right = nullptr;
  const int* feature = nullptr;
  const double* threshold = nullptr;
  const int* default_left = nullptr;
  const std::uint32_t* category_bits = nullptr;
  const std::int64_t* category_offset = nullptr;
  std::int64_t n_nodes = 0;
};

// Sets cover[k] (n_nodes entries, zeroed by the caller) to the weight of the
// rows of the n x p column-major matrix x that pass through node k: 1 per row
// when `weights` is nullptr, weights[i] for row i otherwise (rows of weight 0
// are left out, as adding 0 changes no sum). Each node's sum is taken in row
// order, so it is the same as summing row by row. Fails, naming tree `t`
// (1-based), on a child or split feature out of range or a node reached
// twice, so that a malformed tree can neither read out of bounds nor loop.
void count_covers(const RoutingTree& tree, const double* x, std::int64_t n_rows, int n_features,
                  const double* weights, double* cover, int t);

}  // namespace mivra_ensemble
