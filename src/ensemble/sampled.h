// Sampled Shapley values of a tree's squared path-dependent expectation, for
// trees whose exact tables or pair programs cost too much.
//
// With c = (E f + f(x)) / 2, v(S)^2 = (v(S) - c)^2 + 2 c v(S) - c^2, so
//   T2_j = Shapley_j[(v - c)^2] + 2 c phi_j,
// with phi_j the exact TreeSHAP value. The first term is estimated by
// antithetic pairs of feature permutations (a permutation and its reverse);
// its values sum to (f(x) - c)^2 - (E f - c)^2 = 0 for every permutation, so
// the estimates keep the row's total exact.
//
// v(S) is walked one player at a time over leaf records: a leaf's weight is
// the product, over the players on its path, of the branch probabilities of
// that player's nodes (player unknown) or of the row agreeing with all of
// them (player known). Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

struct LeafPlan {
  int players = 0;                     // local players of the tree
  std::vector<double> leaf_value;      // per leaf
  std::vector<double> leaf_q0;         // product of the nonzero factors with no player known
  std::vector<int> leaf_z0;            // number of zero factors with no player known
  // Entries: one per (leaf, player on its path).
  std::vector<int> entry_leaf;
  std::vector<double> entry_prob;      // product of the branch probabilities of its nodes
  std::vector<double> entry_inverse;   // 1 / entry_prob, 0 where that is 0
  std::vector<int> entry_node_at;      // entry e's nodes: entry_node_at[e] .. entry_node_at[e + 1]
  std::vector<int> node;               // prepared node of the split
  std::vector<unsigned char> left;     // the path goes left there
  // Entries of each player: by_player_at[k] .. by_player_at[k + 1] in by_player.
  std::vector<int> by_player_at, by_player;
};

LeafPlan make_leaf_plan(const PreparedTree& tree);

// Number of entries, a measure of the work of one permutation.
inline std::int64_t leaf_plan_work(const LeafPlan& plan) {
  return static_cast<std::int64_t>(plan.entry_leaf.size());
}

// Upper bound of the entries of a tree's leaf plan, from its prepared form.
std::int64_t leaf_plan_entries(const PreparedTree& tree);

// Reused per-worker storage of the sampler.
struct SampleScratch {
  std::vector<unsigned char> agrees;   // per entry: the row agrees with all its nodes
  std::vector<double> q;
  std::vector<int> z, order;
  std::vector<double> half[2];         // per player: the two halves of a pair
};

// A key for one (row, tree) of a run with this seed: the permutations of a
// row in a tree depend on nothing else.
std::uint64_t sample_key(std::uint64_t seed, std::int64_t row, int tree);

// For the row in lane `lane` (bit `lane` of goes_left[u] set when it goes
// left at node u) with c as above: adds to t2[k * stride] the estimate of
// Shapley_k[(v - c)^2] from `pairs` antithetic pairs, and to var[k * stride]
// an estimate of that estimate's variance that is never low on average: the
// mean square of the pairs' halves, over the number of pairs (the halves of
// a pair may be correlated either way, so their difference would not do).
void sample_squares(const LeafPlan& plan, const unsigned* goes_left, int lane, double c, std::uint64_t key,
                    int pairs, double* t2, double* var, int stride, SampleScratch& s);

}  // namespace mivra_ensemble
