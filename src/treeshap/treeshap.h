// Per-sample TreeSHAP values of one general binary tree under the
// path-dependent expectation: an unfixed split weighs its two branches by
// the covers of the two children.
#pragma once

#include "common/eigen.h"

#include <cstddef>
#include <vector>

#include "treeshap/path_element.h"

// One path buffer per call: recursion level k works in its own slot, which
// receives a copy of the slot of level k - 1. A path holds the root element
// and at most one element per distinct feature, so the slot of level k has
// room for min(k + 1, p + 1) elements.
struct PathSlots {
  std::vector<PathElement> elements;
  std::vector<std::size_t> offset;  // start of each level's slot in elements
  std::vector<int> length;          // current path length in each level's slot
};

PathSlots make_path_slots(int max_depth, Eigen::Index p);

// How a sample picks its branch. Without per-node missing-value directions a
// sample goes left when threshold >= its value (NaN on either side goes
// right). With them, as in XGBoost trees, a NaN value follows its node's
// direction and, with xgboost_split, values compare strictly in single
// precision (split_goes_left of the general trees).
struct TreeshapSplitRule {
  const Eigen::VectorXi* default_left = nullptr;
  bool xgboost_split = false;
};

// n x p matrix: row i holds the TreeSHAP values of row i of x. A sample goes
// left when threshold >= its value, right otherwise (NaN on either side).
Eigen::MatrixXd compute_treeshap(const Eigen::MatrixXd& x, const Eigen::VectorXi& children_left,
                                 const Eigen::VectorXi& children_right, const Eigen::VectorXi& feature,
                                 const Eigen::VectorXd& threshold, const Eigen::VectorXd& value,
                                 const Eigen::VectorXd& cover);

// The same values for trees that route as the model does: a NaN value goes
// to the side default_left names (one entry per node, non-zero = left), and
// with xgboost_split a value goes left when float(value) < float(threshold).
Eigen::MatrixXd compute_treeshap_rule(const Eigen::MatrixXd& x, const Eigen::VectorXi& children_left,
                                      const Eigen::VectorXi& children_right, const Eigen::VectorXi& feature,
                                      const Eigen::VectorXd& threshold, const Eigen::VectorXd& value,
                                      const Eigen::VectorXd& cover, const Eigen::VectorXi& default_left,
                                      bool xgboost_split);

// Walks the subtree at `node`, which sits at recursion level `level`: copies
// the parent's path from slot level - 1, appends (feature_index,
// zero_fraction, one_fraction) and credits phi at the leaves.
void treeshap_recurse(int node, const Eigen::VectorXd& x_row, const Eigen::VectorXi& children_left,
                      const Eigen::VectorXi& children_right, const Eigen::VectorXi& feature,
                      const Eigen::VectorXd& threshold, const Eigen::VectorXd& value,
                      const Eigen::VectorXd& cover, PathSlots& path, int level, double zero_fraction,
                      double one_fraction, int feature_index, Eigen::VectorXd& phi,
                      const TreeshapSplitRule& rule = TreeshapSplitRule{});
