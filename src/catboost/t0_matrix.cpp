/*
 * Spreads one tree's per-leaf T0 terms over the rows that reach each leaf, in two passes: the
 * first fills the cache, the second only reads it and adds to `result`, so calls for several trees
 * accumulate there.
 */
#include "catboost/t0_matrix.h"

#include <cstddef>

void add_tree_t0(const ObliviousTree& tree, const Eigen::MatrixXd& x, Eigen::MatrixXd& result,
                 std::vector<int>& leaf_of_row, LeafCache& cache) {
  const int n_rows = static_cast<int>(x.rows());
  const int n_features = static_cast<int>(x.cols());
  leaf_indices_of_rows(level_splits(tree), x.data(), n_rows, leaf_of_row);
  const std::size_t n_leaves = std::size_t{1} << tree.max_depth;
  // Entries are found by leaf number alone, and the same numbers recur in every tree, so the cache
  // has to be reset before this tree's lookups.
  reset_leaf_cache(cache, n_leaves);
  // Terms of every reached leaf first, one computation each.
  for (int i = 0; i < n_rows; ++i) cached_leaf_terms(cache, tree, leaf_of_row[i], n_features);
  for (int i = 0; i < n_rows; ++i) {
    const LeafTerms& terms = cache.terms[leaf_of_row[i]];
    for (std::size_t e = 0; e < terms.features.size(); ++e) {
      const double t0 = terms.t0[e];
      if (t0 != 0.0) result(i, terms.features[e]) += t0;  // NaN is not 0 and is added
    }
  }
}
