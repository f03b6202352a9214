/*
 * Validates the inputs once, then computes a full second-order row only for the first row of each
 * path-pattern group and copies it to the rest of the group. For each representative, weight_into
 * refills one shared workspace, and T2_sample combines it with the leaf values and adds its
 * leaf-pair terms to the output.
 */
#include "general/t2.h"

#include <vector>

#include "general/path_patterns.h"
#include "general/path_weights.h"
#include "general/t2_sample.h"
#include "general/tree_checks.h"

Eigen::VectorXd leaf_values(const TreeSummary& tree) {
  const std::vector<int> leaves = leaf_list(tree);
  Eigen::VectorXd values(static_cast<Eigen::Index>(leaves.size()));
  // Entry i must belong to row i of W and M, because T2_sample multiplies v[f] by row f.
  for (std::size_t i = 0; i < leaves.size(); ++i) values[i] = tree.init_prediction[leaves[i]];
  return values;
}

Eigen::MatrixXd T2_tree(const Eigen::MatrixXd& x, const TreeSummary& tree,
                        const Eigen::MatrixXcd& V, const Eigen::MatrixXcd& Z) {
  const int p = static_cast<int>(x.cols());
  check_general_tree(tree, p, V, Z);
  const Eigen::VectorXd v = leaf_values(tree);
  // T2_sample accumulates into its row, so the matrix has to start at zero.
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(x.rows(), x.cols());
  if (x.rows() == 0) return out;

  const PatternGroups groups = group_rows_by_pattern(x, tree);
  WeightWorkspace ws = make_weight_workspace(tree, p);
  for (const int rep : groups.first_row) {
    weight_into(x.row(rep).transpose(), tree, ws);
    T2_sample(rep, ws.W, ws.M, v, V, Z, out, tree.feature_uniq);
  }
  // Only the feature_uniq columns of a row can be non-zero.
  for (Eigen::Index i = 0; i < x.rows(); ++i) {
    const int rep = groups.first_row[groups.group_of_row[i]];
    if (rep == i) continue;
    for (Eigen::Index c = 0; c < tree.feature_uniq.size(); ++c) {
      const int g = tree.feature_uniq[c];
      out(i, g) = out(rep, g);
    }
  }
  return out;
}
