/*
 * Keeps one entry of leaf terms per leaf, with flags that tell which entries belong to the current
 * tree.
 */
#include "catboost/leaf_cache.h"

#include "catboost/leaf_terms.h"

void reset_leaf_cache(LeafCache& cache, std::size_t n_leaves) {
  cache.computed.assign(n_leaves, 0);
  // Never shrinks, so the inner vectors keep their capacity; old terms stay until recomputed.
  if (cache.terms.size() < n_leaves) cache.terms.resize(n_leaves);
}

void compute_leaf_entry(LeafCache& cache, const ObliviousTree& tree, int leaf, int n_features) {
  LeafTerms& terms = cache.terms[leaf];
  catboost_leaf_T0_T2_compact(tree, leaf, n_features, terms.features, terms.t0, terms.t2);
  cache.computed[leaf] = 1;
}
