// Validation of a general tree against the data width p and the evaluation
// tables, done once per call before any traversal, so that the traversals
// can index every array without further checks.
#pragma once

#include "common/eigen.h"

#include "general/tree_summary.h"

// Structure: node_count >= 1; every per-node array has node_count entries;
// every internal node (children_left >= 0) has both children in
// [0, node_count) and a split feature in [0, p); the nodes reached from the
// root form a tree (none reached twice) whose paths have at most max_depth
// splits. Reachable nodes are examined depth first, left before right, then
// the unreachable internal nodes in increasing order (their splits still
// enter the path patterns).
void check_tree_structure(const TreeSummary& tree, int p);

// feature_uniq: every entry in [0, p), none repeated.
void check_feature_uniq(const TreeSummary& tree, int p);

// Both tables hold row d for every d <= k: at least k + 1 rows and k columns.
void check_tables(const Eigen::MatrixXcd& V, const Eigen::MatrixXcd& Z, Eigen::Index k);

// Every sample_weight entered on a path (the entries of the nodes reachable
// from the root, the root's own excepted) is positive and finite. The
// product-tree routine divides by these weights.
void check_child_weights(const TreeSummary& tree);

// The tree alone: check_tree_structure and check_feature_uniq.
void check_tree_record(const TreeSummary& tree, int p);

// All of the above but check_child_weights, for the decomposition of one
// tree over x with p columns with the evaluation tables.
void check_general_tree(const TreeSummary& tree, int p, const Eigen::MatrixXcd& V,
                        const Eigen::MatrixXcd& Z);
