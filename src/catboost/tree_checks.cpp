/*
 * Validates a symmetric tree stored as a heap, at two strictness levels built from the same
 * helpers. The order of the checks matters: depth and node count come first, then array lengths,
 * because the later loops use those numbers as indices without testing them again. A failed check
 * throws, so nothing after it runs.
 */
#include "catboost/tree_checks.h"

#include <cmath>
#include <cstddef>

#include "common/fail.h"

namespace {

// Keeps the int arithmetic on node indices in range: at depth 29 the largest child index is 2^30 -
// 2.
constexpr int kMaxDepth = 29;

const char* const kBadDepth = "Invalid CatBoost symmetric-tree depth.";
const char* const kIncomplete = "Fast CatBoost MIVRA requires a complete symmetric numeric tree.";
const char* const kBadSplit = "CatBoost split feature or threshold is invalid for the supplied x.";
const char* const kNotShared = "Fast CatBoost MIVRA requires one shared split per level.";
const char* const kBadCover = "Invalid CatBoost tree cover or value.";

void check_depth(const ObliviousTree& tree) {
  if (tree.max_depth < 0 || tree.max_depth > kMaxDepth) mivra::fail(kBadDepth);
}

// With exact set, every array must hold exactly node_count entries; otherwise
// at least node_count, which is all that reading needs.
void check_array_lengths(const ObliviousTree& tree, bool exact) {
  // A negative count would turn into a huge size here; both callers have already matched the count
  // to a depth of at least 0, so it is at least 1.
  const std::size_t n = static_cast<std::size_t>(tree.node_count);
  const std::size_t sizes[] = {tree.children_left.size(), tree.children_right.size(),
                               tree.feature.size(),       tree.threshold.size(),
                               tree.n_node_samples.size(), tree.value.size()};
  for (const std::size_t size : sizes) {
    if (exact ? size != n : size < n) mivra::fail(kIncomplete);
  }
}

// Per level: the level's split first, then its nodes. With shared set, the
// threshold must be finite and every node must repeat the level's split.
void check_levels(const ObliviousTree& tree, int n_features, bool shared) {
  // A tree of depth 0 is a single leaf and has no level to check.
  for (int k = 0; k < tree.max_depth; ++k) {
    // Level k covers nodes 2^k - 1 to 2^(k+1) - 2: for k = 2 these are 3 to 6, and node 3 must
    // have children 7 and 8.
    const int first = (1 << k) - 1;
    const int f = tree.feature[first];
    const double t = tree.threshold[first];
    // Without `shared`, the threshold is not examined, and only the level's first node has its
    // feature compared with the columns of x.
    if (f < 0 || f >= n_features || (shared && !std::isfinite(t))) mivra::fail(kBadSplit);
    const int last = (2 << k) - 2;
    for (int l = first; l <= last; ++l) {
      const bool heap = tree.children_left[l] == 2 * l + 1 && tree.children_right[l] == 2 * l + 2;
      const bool same = !shared || (tree.feature[l] == f && tree.threshold[l] == t);
      if (!heap || !same) mivra::fail(kNotShared);
    }
  }
}

void check_leaf_children(const ObliviousTree& tree) {
  // Starts at the first leaf: node 3 of 7 at depth 2, or the root itself at depth 0.
  for (int l = (1 << tree.max_depth) - 1; l < tree.node_count; ++l) {
    if (tree.children_left[l] >= 0 || tree.children_right[l] >= 0) mivra::fail(kIncomplete);
  }
}

void check_covers_and_values(const ObliviousTree& tree) {
  // Covers inner nodes as well as leaves, so an inner node with a non-finite value is rejected
  // too.
  for (int l = 0; l < tree.node_count; ++l) {
    const double cover = tree.n_node_samples[l];
    if (!std::isfinite(cover) || !(cover > 0.0) || !std::isfinite(tree.value[l])) {
      mivra::fail(kBadCover);
    }
  }
}

}  // namespace

bool node_count_matches_depth(const ObliviousTree& tree) {
  const int depth = tree.max_depth;
  // 2^(D+1) - 1 is a 32-bit count only for D in -1..30.
  if (depth < -1 || depth > 30) return false;
  // The shift is done in 64 bits because depth 30 needs 2^31, beyond int. Depth 2 expects 7 nodes;
  // depth -1 matches an empty tree, which is why a match alone does not prove the depth usable.
  return static_cast<long long>(tree.node_count) == (1LL << (depth + 1)) - 1;
}

void check_oblivious_tree_reads(const ObliviousTree& tree, int n_features,
                                const char* node_count_message) {
  // Comes before the depth check so that the caller's message wins: depth 31 fails here, while
  // depth 30 with a matching count goes on to fail in check_depth.
  if (!node_count_matches_depth(tree)) mivra::fail(node_count_message);
  check_depth(tree);
  check_array_lengths(tree, false);
  check_levels(tree, n_features, false);
}

void check_oblivious_tree_fully(const ObliviousTree& tree, int n_features) {
  // Here the depth goes first, so a depth out of range is reported as such and not as an
  // incomplete tree.
  check_depth(tree);
  if (!node_count_matches_depth(tree)) mivra::fail(kIncomplete);
  check_array_lengths(tree, true);
  check_levels(tree, n_features, true);
  check_leaf_children(tree);
  check_covers_and_values(tree);
}
