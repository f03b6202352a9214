// The unique path that TreeSHAP carries from the root to the current node,
// and the three operations on it: extension by one split, unwinding of one
// element, and the sum of the permutation weights of the path unwound at one
// element (without changing the path).
//
// After extending a path with elements 1..n (element 0 is the root, with both
// fractions 1), pweight[j] = e_j * j! (n - j)! / (n + 1)!, where e_j sums,
// over every choice of j elements, the product of their one fractions times
// the zero fractions of the others.
#pragma once

struct PathElement {
  int feature_index;     // split feature this element stands for; -1 at the root
  double zero_fraction;  // share of the flow along the path when the feature is not fixed
  double one_fraction;   // 1 when the sample's value leads along the path, else 0
  double pweight;        // permutation weight of subsets of a given size
};

// Appends (feature_index, zero_fraction, one_fraction) to the path of length
// `length` and updates the permutation weights; path must hold length + 1.
void extend_path(PathElement* path, int length, double zero_fraction, double one_fraction,
                 int feature_index);

// Removes element k from the path of length `length`, undoing its extension;
// the path then has length - 1 elements.
void unwind_path(PathElement* path, int length, int k);

// Sum of the permutation weights that unwinding element e would leave: the
// weight of the path without e over all subset sizes. The path is unchanged.
double unwound_path_sum(const PathElement* path, int length, int e);
