// The native record of one general binary tree: parallel per-node arrays
// (node 0 is the root, children_left = -1 marks a leaf) plus a few scalars.
// Plain C++; the reader of the R list lives in tree_summary_reader.*.
#pragma once

#include "common/eigen.h"

struct TreeSummary {
  Eigen::VectorXi children_left;
  Eigen::VectorXi children_right;
  Eigen::VectorXi feature;
  Eigen::VectorXi feature_uniq;
  Eigen::VectorXd threshold;
  int max_depth = 0;
  Eigen::VectorXd sample_weight;
  Eigen::VectorXd init_prediction;
  Eigen::VectorXi default_left;  // 1: a NaN split value goes left
  bool xgboost_split = false;    // single-precision strict comparison
  int node_count = 0;
};
