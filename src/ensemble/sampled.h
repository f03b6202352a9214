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
// v(S) is walked one player at a time: every node keeps the expectation of
// its subtree given the players known so far. When a player becomes known,
// each of its nodes that the row can still reach takes its own branch's
// expectation, the other branch is dead from then on, and the expectations
// above the changed nodes are recomputed, children before parents, each
// once: from the last changed node in pre-order up to where its path meets
// the next one's, and from the first up to the root. Whether the row
// still reaches a node is one test of the players that send it elsewhere on
// the way (a bit mask, for trees of at most 64 players) against the known
// ones; larger trees mark dead subtrees in a Fenwick tree over the
// pre-order. Dead parts of the tree are never visited again, so a
// permutation costs far less than the tree's leaves times its depth.
// Plain C++: no R headers.
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

// What the walk reads of a node, in one record of 32 bytes. In pre-order a
// split's left child is the next node.
struct SampleNode {
  double p_left = 0.0, p_right = 0.0;  // branch probabilities of the children
  int right = -1;                      // -1 at leaves
  int local = -1;                      // local player of the split
  int parent = -1;                     // -1 at the root
  int end = 0;                         // the subtree is u .. end - 1 (pre-order)
};

struct SamplePlan {
  int players = 0;                  // local players of the tree
  std::vector<SampleNode> node;
  std::vector<int> splits;          // the split nodes, in pre-order
  std::vector<double> expectation;  // of every subtree, no player known
  // Split nodes of each local player, in pre-order: by_player_at[k] ..
  // by_player_at[k + 1] in by_player.
  std::vector<int> by_player_at, by_player;
};

SamplePlan make_sample_plan(const PreparedTree& tree);

// Reused per-worker storage of the sampler.
struct SampleScratch {
  std::vector<double> value;          // subtree expectations
  std::vector<int> dead;              // Fenwick tree of dead ranges (more than 64 players)
  std::vector<std::uint64_t> away;    // players whose splits send the row away from each node
  std::vector<unsigned char> known;
  std::vector<int> live;              // a step's changed nodes, in pre-order
  std::vector<int> order;
  int lane = 0;
  bool masks = true;                  // away masks (else the Fenwick tree)
  // With m trees walked together (sample_sibling_squares()), value is
  // node-major (m values per node) and half per tree and player.
  std::vector<double> half[2];        // per player: the two halves of a pair
  std::vector<double> root;           // the root's values before a step, per tree
};

// A key for one (row, tree) of a run with this seed: the permutations of a
// row in a tree depend on nothing else.
std::uint64_t sample_key(std::uint64_t seed, std::int64_t row, int tree);

// Prepares the scratch for the row in lane `lane` of goes_left (bit `lane`
// of goes_left[u] set when the row goes left at node u).
void prepare_row(const PreparedTree& tree, const SamplePlan& plan, const unsigned* goes_left, int lane,
                 SampleScratch& s);

// For the prepared row, writes increments[k] = (v(S + k) - c)^2 - (v(S) - c)^2
// for every player k, S the players before k in `order` (or in its reverse),
// and, when values is given, values[k] = v(S + k). Either may be null.
void walk_permutation(const PreparedTree& tree, const SamplePlan& plan, const unsigned* goes_left, const int* order,
                      bool reverse, double c, double* increments, SampleScratch& s, double* values = nullptr);

// A random permutation of 0..n-1 from a generator keyed by `key`, advanced
// in `state` (start it at the key).
void random_permutation(std::uint64_t& state, int n, int* order);

// For the row in lane `lane` (bit `lane` of goes_left[u] set when it goes
// left at node u) with c as above: adds to t2[k * stride] the estimate of
// Shapley_k[(v - c)^2] from `pairs` antithetic pairs, and to var[k * stride]
// an estimate of that estimate's variance that is never low on average: the
// mean square of the pairs' halves, over the number of pairs (the halves of
// a pair may be correlated either way, so their difference would not do).
void sample_squares(const PreparedTree& tree, const SamplePlan& plan, const unsigned* goes_left, int lane, double c,
                    std::uint64_t key, int pairs, double* t2, double* var, int stride, SampleScratch& s);

// Trees of one structure that differ in their leaf values only (the trees of
// one class each that a forest of K classes makes of one of its trees): m
// trees whose sample plans plans[0..m-1] share their nodes, each with its own
// expectations. For the row in lane `lane`, with c[i] the midpoint of tree
// i, adds to t2[i * tree_stride + k * stride] what sample_squares() adds for
// tree i alone with the same key (the same permutations walk every tree, and
// each tree's arithmetic is the same, so the values are the same); and to
// var[k * stride] the variance bound of the sum of the m trees' estimates,
// which share their permutations.
void sample_sibling_squares(const PreparedTree& tree, const SamplePlan* const* plans, int m,
                            const unsigned* goes_left, int lane, const double* c, std::uint64_t key, int pairs,
                            double* t2, std::int64_t tree_stride, double* var, int stride, SampleScratch& s);

}  // namespace mivra_ensemble
