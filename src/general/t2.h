// Second-order term of one general tree for every row of x.
#pragma once

#include "common/eigen.h"

#include "general/tree_summary.h"

// Row i, column g: the Shapley value of feature g in the game G of
// t2_sample.h for row i; columns outside feature_uniq stay 0. Validates the
// tree and the tables once, groups the rows by path pattern, computes one
// row per group and copies it to the rest of the group.
Eigen::MatrixXd T2_tree(const Eigen::MatrixXd& x, const TreeSummary& tree,
                        const Eigen::MatrixXcd& V, const Eigen::MatrixXcd& Z);

// Leaf values in the order of leaf_list.
Eigen::VectorXd leaf_values(const TreeSummary& tree);
