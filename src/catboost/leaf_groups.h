// Rows of x grouped by the leaf they reach in one symmetric tree, and the
// compact leaf terms of one leaf. Both are scratch reused from tree to tree,
// so routing and accumulating never allocate per row.
#pragma once

#include <vector>

#include "catboost/oblivious_tree.h"

struct LeafTerms {
  std::vector<int> features;
  std::vector<double> t0;
  std::vector<double> t2;
};

// Group c holds rows[start[c] .. start[c+1]) in increasing row order.
struct LeafGroups {
  std::vector<int> leaf_of_row;
  std::vector<int> start;
  std::vector<int> rows;
  std::vector<int> cursor;  // next free slot of each group while filling
};

// Counting sort of the rows of a column-major n_rows-row block by leaf.
void group_rows_by_leaf(const LevelSplits& splits, const double* x, int n_rows,
                        LeafGroups& groups);
