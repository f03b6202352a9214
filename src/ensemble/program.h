// Row-independent programs for the multilinear-extension kernel.
//
// For one tree, v(S) = sum_l value_l prod_f [f in S ? g_l(f) : pi_l(f)], with
// g_l(f) = 1 when the row follows every split on f along leaf l's path (else
// 0) and pi_l(f) the product of those splits' branch probabilities. Its
// multilinear extension at p is sum_l value_l prod_f ((1 - p_f) pi_l(f) +
// p_f g_l(f)), and the Shapley value of feature j is the integral over t in
// [0, 1] of its derivative in p_j at p = (t, ..., t) (Owen). The integrand
// is a polynomial of degree below the number d of distinct features on a
// path, so ceil(d / 2) Gauss-Legendre points are exact.
//
// A program lists the nodes of a tree (or of the tree paired with itself, for
// the square v(S)^2 = sum over leaf pairs) in pre-order. Each node is entered
// through a split on one feature; along the path the factor of that feature
// becomes F = (1 - t) A + t b, with A the product of branch probabilities on
// it so far and b in {0, 1} whether the row followed all of those splits.
// Only b depends on the row, and b can only drop from 1 to 0, so every node
// keeps, per grid point, its factor ratio and log-derivative change for the
// two cases (b stays 1, b drops to 0); when b was already 0 the ratio is the
// branch probability and the log-derivative does not change.
//
// The same walk integrates the mixed second derivatives, product times
// dlog_j times dlog_k, for the Shapley interaction index of the game (and of
// its square): they have degree one below the first derivatives, so the
// same grid is exact (the program kernel's kWalkPairs, kernels.inc).
#pragma once

#include <cstdint>
#include <vector>

#include "ensemble/tree_prep.h"

namespace mivra_ensemble {

// A program, or one stretch of it in pre-order. Ancestors are named by depth,
// so a stretch can be run on its own after the stretches before it.
struct Program {
  int size = 0;          // nodes
  int m = 0;             // grid points
  int max_depth = 0;     // deepest node of the whole program (a bound)
  int features = 0;      // local features of the tree
  std::vector<int> depth;
  std::vector<int> feature;            // local feature of the entering split, -1 at the root
  std::vector<int> prev_depth;         // depth of the nearest ancestor entered on the same feature, -1 if none
  std::vector<int> bit;                // 2 u + 1 if the row must go right at node u, 2 u if left; -1: never
  std::vector<unsigned char> is_leaf;
  // Ratio of the factor when b was already 0: the branch probability
  // product of the entering split (times the value at a leaf).
  std::vector<double> edge;
  // Per node and grid point: ratio(b 1->1) - edge, ratio(1->0) - edge (times
  // the value at a leaf), then dlog(1->1) and dlog(1->0).
  std::vector<double> consts;
  std::vector<double> grid_weights;    // Gauss-Legendre weights on [0, 1]
};

// Nodes of the program of the tree paired with itself.
std::int64_t pair_program_size(const PreparedTree& tree);

// Grid points of a tree's path or pair program: ceil(d / 2) for d distinct
// features on a path (on two paths for pairs, bounded by the tree's count).
int program_grid_points(const PreparedTree& tree, bool pairs);

// Bytes of a program of that many nodes with m grid points.
std::int64_t program_bytes(std::int64_t size, int m);

// Writes the program of v(S) over the tree's paths (pairs = false) or of
// v(S)^2 over its leaf pairs (pairs = true: diagonal pairs carry value^2,
// pairs of distinct leaves 2 value_l value_r, each unordered pair once) in
// stretches of at most a given number of nodes.
class ProgramSource {
 public:
  ProgramSource(const PreparedTree& tree, bool pairs);
  // The next stretch into out (replacing its nodes); false when none is left.
  bool next(Program& out, std::int64_t max_nodes);

 private:
  struct Edge {
    int feature = -1;
    double factor = 1.0;
    int bit = -1;
  };
  // States: 0 a single path at a (or the diagonal pair (a, a)); 1 the first
  // copy walks a while the second waits at c; 2 the first copy rests at
  // leaf a while the second walks c.
  struct Task {
    int state, a, c, depth;
    Edge edge;
  };
  Edge child_edge(int u, bool right, bool squared) const;
  void emit(Program& out, int depth, const Edge& edge, bool is_leaf, double value);

  const PreparedTree& tree_;
  bool pairs_;
  int m_ = 0;
  std::vector<double> points_, complements_, weights_;
  std::vector<Task> stack_;
  // Per depth of the current path: feature entered, cumulative branch
  // probability on it, and the depth its feature was last entered at before.
  std::vector<int> feature_at_, saved_last_;
  std::vector<double> cumulative_at_;
  std::vector<int> last_depth_;  // per feature: depth on the current path, -1 if none
  int path_length_ = 0;
};

// Whole programs in one stretch.
// `reuse`: a program whose storage the new one takes over (its contents go).
Program make_path_program(const PreparedTree& tree, Program reuse = {});
Program make_pair_program(const PreparedTree& tree, Program reuse = {});

}  // namespace mivra_ensemble
