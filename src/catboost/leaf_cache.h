// Compact leaf terms of the leaves of one tree, kept while the tree's rows are
// visited. The storage is reused from tree to tree, so visiting rows never
// allocates.
#pragma once

#include <cstddef>
#include <vector>

#include "catboost/oblivious_tree.h"

struct LeafTerms {
  std::vector<int> features;
  std::vector<double> t0;
  std::vector<double> t2;
};

struct LeafCache {
  std::vector<unsigned char> computed;  // one flag per leaf of the current tree
  std::vector<LeafTerms> terms;         // at least one entry per leaf
};

// Clears the flags for a tree of n_leaves leaves, keeping earlier storage.
void reset_leaf_cache(LeafCache& cache, std::size_t n_leaves);

// Fills the entry of `leaf` with its terms and marks it computed.
void compute_leaf_entry(LeafCache& cache, const ObliviousTree& tree, int leaf, int n_features);

// Terms of `leaf`, computed on first use (inline: called once per row).
// Requires a checked tree.
inline const LeafTerms& cached_leaf_terms(LeafCache& cache, const ObliviousTree& tree, int leaf,
                                          int n_features) {
  if (!cache.computed[leaf]) compute_leaf_entry(cache, tree, leaf, n_features);
  return cache.terms[leaf];
}
