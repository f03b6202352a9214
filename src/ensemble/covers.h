// Covers of general trees counted on data: the rows (or the weights of the
// rows) that pass through every node when the rows are routed under the rule
// "left when x <= threshold", a missing value (NaN) going to the child named
// by default_left. The forest adapters count each tree's covers this way on
// the training rows, weighted by the tree's in-bag counts when the fit kept
// them.
#pragma once

#include <cstdint>
#include <vector>

namespace mivra_ensemble {

// A tree's node arrays, borrowed from the caller: 0-based children (-1 at
// leaves), 0-based split features, thresholds, and default_left (nonzero:
// a missing value goes left; nullptr: every missing value goes right).
struct RoutingTree {
  const int* children_left = nullptr;
  const int* children_right = nullptr;
  const int* feature = nullptr;
  const double* threshold = nullptr;
  const int* default_left = nullptr;
  std::int64_t n_nodes = 0;
};

// The n x p column-major matrix x with its rows laid out one after the other,
// so that routing a row reads one contiguous stretch of memory.
std::vector<double> row_major(const double* x, std::int64_t n_rows, int n_features);

// Adds to cover[k] (n_nodes entries, zeroed by the caller) the weight of
// every row that passes through node k: 1 per row when `weights` is
// nullptr, weights[i] for row i otherwise (rows of weight 0 are skipped, as
// adding 0 changes no sum). Each node's sum is taken in row order. `rows` is
// row-major (see row_major()). Fails, naming tree `t` (1-based), on a child
// or split feature out of range or a path longer than the tree, so that a
// malformed tree can neither read out of bounds nor loop.
void count_covers(const RoutingTree& tree, const double* rows, std::int64_t n_rows, int n_features,
                  const double* weights, double* cover, int t);

}  // namespace mivra_ensemble
