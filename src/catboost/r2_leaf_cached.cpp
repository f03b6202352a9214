/*
 * Replays one tree over the rows in a single pass: each row's residual is combined with its leaf's
 * terms into `loss_sum`, then `pred` moves on by the leaf's output. Calls for successive trees
 * share `pred` and `loss_sum`, so each tree's share depends on the trees replayed before it.
 */
#include "catboost/r2_leaf_cached.h"

#include <cstddef>

void add_tree_r2_leaf_cached(const ObliviousTree& tree, const Eigen::MatrixXd& x,
                             const double* y, std::vector<double>& pred,
                             std::vector<double>& loss_sum, std::vector<int>& leaf_of_row,
                             LeafCache& cache) {
  const int n_rows = static_cast<int>(x.rows());
  const int n_features = static_cast<int>(x.cols());
  leaf_indices_of_rows(level_splits(tree), x.data(), n_rows, leaf_of_row);
  const std::size_t n_leaves = std::size_t{1} << tree.max_depth;
  reset_leaf_cache(cache, n_leaves);
  // Leaves are the last level of the heap: at depth 2, n_leaves = 4 and leaf 0 is node 3.
  const double* leaf_value = tree.value.data() + (n_leaves - 1);
  for (int i = 0; i < n_rows; ++i) {
    const int c = leaf_of_row[i];
    const LeafTerms& terms = cached_leaf_terms(cache, tree, c, n_features);
    // Must be read before pred[i] takes this tree's output below.
    const double r = y[i] - pred[i];
    for (std::size_t e = 0; e < terms.features.size(); ++e) {
      const double a = terms.t0[e] + terms.t0[e];
      const double t2 = terms.t2[e];
      if (t2 == 0.0 && a == 0.0) continue;  // NaN is not 0 and is added
      double& sum = loss_sum[terms.features[e]];
      // With t0 = 0.5, t2 = 1 and r = 3 this adds 1 - 3 = -2; a negative share means the feature
      // lowers the loss.
      sum = (t2 - a * r) + sum;
    }
    pred[i] = pred[i] + leaf_value[c];
  }
}
