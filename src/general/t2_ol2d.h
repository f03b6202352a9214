// Second-order term of one general tree by a walk over its product tree.
//
// Same game and result as T2_tree (the Shapley values of the squared
// prediction), computed differently: the square is a sum over the leaf pairs
// of the product tree, and one depth-first walk per path pattern carries the
// values of the path polynomial prod_f (z + g_f) on a common grid (see
// eval_grid.h), so pairs of leaves share the work of their common path
// prefixes.
#pragma once

#include "common/eigen.h"
#include <vector>

#include "general/eval_grid.h"
#include "general/pair_tree.h"
#include "general/tree_summary.h"

// Storage for walks over one product tree, reused by every group of rows.
struct PairWalk {
  std::vector<unsigned char> flags;        // per pair node: the sample follows it
  std::vector<double> prod;  // row t: path polynomial at depth t, on the grid
  std::vector<double> acc;   // row t: finished subtree sum at depth t, on the grid
  struct Frame {
    int node, feature, stage;
  };
  std::vector<Frame> frames;  // one per depth: the walk's explicit stack
  std::vector<double> phi;    // the result row, p entries
};

PairWalk make_pair_walk(const PairTree& tree, const EvalGrid& grid, int p);

// Adds to walk.phi the Shapley values of the squared prediction for the
// sample s (p values), walking the product tree from its root.
void pair_tree_walk(const PairTree& tree, const EvalGrid& grid, const double* s, PairWalk& walk);

// Row i, column g: the Shapley value of feature g for row i of x; columns
// of features the tree never splits on stay 0. The tree is validated as for
// T2_tree and must carry positive finite weights on its child nodes.
Eigen::MatrixXd T2_ol2d_tree(const Eigen::MatrixXd& x, const TreeSummary& tree);
