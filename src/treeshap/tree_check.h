// Validation of the six arrays of one general tree before TreeSHAP walks it.
#pragma once

#include "common/eigen.h"

// Deepest node the walk accepts. The walk recurses once per level (a few
// hundred bytes of stack per level, more under sanitizers); deeper trees are
// refused so that it stays well inside the 8 MB C stack of R's main thread.
constexpr int kMaxTreeshapDepth = 4096;

// Checks, in this order: equal positive lengths; per node in index order, that
// both children are leaf marks (negative) or both are node indices below m,
// and that an internal node splits on a column of x (0 <= feature < p); then
// that every node is reached at most once from node 0 (no cycle, no node with
// two parents) and that the depth stays within kMaxTreeshapDepth. Returns the
// depth of the deepest node reachable from node 0 (0 for a single leaf).
int check_treeshap_tree(const Eigen::VectorXi& children_left, const Eigen::VectorXi& children_right,
                        const Eigen::VectorXi& feature, const Eigen::VectorXd& threshold,
                        const Eigen::VectorXd& value, const Eigen::VectorXd& cover, Eigen::Index p);
