// Per-sample path weights of a general tree.
//
// For leaf i (the i-th node with children_left == -1) and feature f:
//   W(i, f) = product over the splits on f along the leaf's path of
//             sample_weight[child] * [the sample goes to that child],
//   M(i, f) = 1 when f is split on along the path;
// features of feature_uniq that are not on the path get W = 1, M = 0, every
// other column W = 0, M = 0.
#pragma once

#include "common/eigen.h"
#include <utility>
#include <vector>

#include "general/tree_summary.h"

// One sample: a row of x (any inner stride) or a plain vector of p values.
using SampleRef = Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>>;

// The nodes with children_left == -1 among 0..node_count-1, in increasing order.
std::vector<int> leaf_list(const TreeSummary& tree);

// Storage for repeated weight computations over one validated tree: W and M
// are allocated once, and between samples only the columns a sample can
// touch are reset.
struct WeightWorkspace {
  std::vector<int> leaf_row;      // node -> row of W and M, -1 when not a leaf
  std::vector<int> reset_columns; // feature_uniq followed by the other split features
  Eigen::Index uniq_count = 0;    // the first uniq_count reset columns start at W = 1
  std::vector<double> w;          // running weight per path level
  std::vector<int> q;             // feature split per path level
  struct Pending { int node, depth, feature; double weight; };
  std::vector<Pending> stack;
  Eigen::MatrixXd W;
  Eigen::MatrixXi M;
};

// Workspace for samples of p values; the tree must satisfy check_tree_structure
// and check_feature_uniq for this p.
WeightWorkspace make_weight_workspace(const TreeSummary& tree, int p);

// Walks the subtree of node (which lies below depth splits) for the sample and
// writes the rows of its leaves into ws.W and ws.M; the levels 0..depth-1 of
// ws.w and ws.q describe the path above node. Depth first, left before right,
// with an explicit stack; the path levels are shared, each entry being
// rewritten before the subtree that reads it.
void traversal_weight(const SampleRef& x, const TreeSummary& tree, int node, int depth,
                      WeightWorkspace& ws);

// Resets ws.W and ws.M and fills them for the sample.
void weight_into(const SampleRef& x, const TreeSummary& tree, WeightWorkspace& ws);

// (W, M) for one sample of length p; checks the tree against p first.
std::pair<Eigen::MatrixXd, Eigen::MatrixXi> weight(const Eigen::VectorXd& x,
                                                   const TreeSummary& tree);
