#include "catboost/t0_matrix.h"

#include "catboost/leaf_terms.h"

void add_tree_t0_grouped(const ObliviousTree& tree, const Eigen::MatrixXd& x,
                         Eigen::MatrixXd& result, LeafGroups& groups, LeafTerms& terms) {
  const int n_rows = static_cast<int>(x.rows());
  const int n_features = static_cast<int>(x.cols());
  group_rows_by_leaf(level_splits(tree), x.data(), n_rows, groups);
  const int n_leaves = static_cast<int>(groups.start.size()) - 1;
  for (int c = 0; c < n_leaves; ++c) {
    const int begin = groups.start[c];
    const int end = groups.start[c + 1];
    if (begin == end) continue;
    catboost_leaf_T0_T2_compact(tree, c, n_features, terms.features, terms.t0, terms.t2);
    for (std::size_t e = 0; e < terms.features.size(); ++e) {
      const double t0 = terms.t0[e];
      if (t0 == 0.0) continue;  // NaN is not 0 and is added
      double* column = result.col(terms.features[e]).data();
      for (int g = begin; g < end; ++g) column[groups.rows[g]] += t0;
    }
  }
}
