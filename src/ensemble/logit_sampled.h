// Sampled log-loss games of logit models (see logit_game.h for the exact
// tables of one tree).
//
// One tree at a margin: the Shapley values of u(S) = loss(y, m + scale
// E[f | x_S]) by antithetic pairs of permutations of the tree's players,
// walked with the incremental walk of the squared-error sampler
// (sampled.h). The loss is split about c = (E f + f(x)) / 2 into its
// tangent and the rest,
//   u(S) = s E[f | x_S] + rest(S),  s = scale loss'(y, m + scale c),
// and the tangent's Shapley values are s times the exact TreeSHAP values,
// so only the rest, small where the loss is nearly linear, is sampled.
// Along every permutation the increments of rest add up to rest(all) -
// rest(empty), so each row keeps its exact total.
//
// The symmetric rule over trees: each tree's value is its Shapley value
// over the trees of the game V(T) = loss(y, E F + sum_{s in T} g_s) on the
// centred trees g_s = scale_s (f_s - E f_s), i.e. the mean over orders of
// the trees of the tree's change at the running centred margin, split among
// its players by its own game at that margin. The orders are sampled in
// antithetic pairs (an order and its reverse); every order adds up to the
// row's exact total loss(y, F(x)) - loss(y, E F).
// Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/sampled.h"
#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

// d/dz of the log-loss of a 0/1 outcome y at margin z: p(z) - y.
double logit_slope(double y, double z);

// The leaf the row in lane `lane` of goes_left reaches.
int lane_leaf(const PreparedTree& tree, const unsigned* goes_left, int lane);

struct LogitSampleScratch {
  SampleScratch walk;
  std::vector<int> order;
  std::vector<double> values, half[2];
};

// For the row in lane `lane` of goes_left (bit `lane` of goes_left[u] set
// when it goes left at node u): adds the estimate of the tree's Shapley
// values of u, from `pairs` antithetic pairs keyed by `key`, to
// phi[tree.features[k] * stride], and (var not null) an upper bound of
// its variance to var[...], as for sampled squares. treeshap[k *
// treeshap_stride]: the row's exact TreeSHAP values of the tree.
void sample_logit_tree(const PreparedTree& tree, const SamplePlan& plan, const unsigned* goes_left, int lane,
                       double scale, double y, double margin, const double* treeshap, int treeshap_stride,
                       std::uint64_t key, int pairs, double* phi, double* var, std::int64_t stride,
                       LogitSampleScratch& s);

// The trees' games of one row, for the symmetric rule.
class TreeGames {
 public:
  // Adds tree t's Shapley values of its game at centred margin m,
  //   u(S) = loss(y, m + scale_t (E[f_t | x_S] - E f_t)),
  // to out[player]. draw numbers the calls of a row, to key any sampling
  // within the tree.
  virtual void add(int t, double m, std::uint64_t draw, double* out) = 0;

 protected:
  ~TreeGames() = default;
};

struct SymmetricScratch {
  std::vector<int> order;
  std::vector<double> control, half[2];
};

// The row's shares under the symmetric rule, from `pairs` antithetic pairs
// of orders of the trees keyed by `key`: added to phi[j * stride], and an
// upper bound of their variance to var[j * stride]. centred[t] = g_t(x);
// expected_margin = E F. The bound is the mean square, over the pairs'
// halves, of their distance to the value every tree has at the margin it
// meets on average, E F + (G - g_t) / 2 (the exact answer when the loss is
// quadratic), over the number of pairs.
void symmetric_logit_row(int trees, int players, const double* centred, double expected_margin, std::uint64_t key,
                         int pairs, TreeGames& games, double* phi, double* var, std::int64_t stride,
                         SymmetricScratch& s);

}  // namespace mivra_ensemble
