// Adds one symmetric tree's T0 terms to a samples-by-features matrix.
#pragma once

#include <Eigen/Dense>

#include "catboost/leaf_groups.h"
#include "catboost/oblivious_tree.h"

// Rows are grouped by leaf and the leaf terms are computed once per non-empty
// leaf; each row of the leaf gets the leaf's nonzero T0 entries added to its
// row of `result` (n rows, p columns like x). Requires a checked tree.
void add_tree_t0_grouped(const ObliviousTree& tree, const Eigen::MatrixXd& x,
                         Eigen::MatrixXd& result, LeafGroups& groups, LeafTerms& terms);
