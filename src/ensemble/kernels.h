// The per-row kernels, kLanes rows at a time (one lane per row). They read
// plain views of the row-independent plans, so that the same source can be
// compiled for several instruction sets (kernel_*.cpp) and picked at run time.
#pragma once

#include <cstdint>

namespace mivra_ensemble {

constexpr int kLanes = 32;        // rows per pass; lane masks are 32-bit
constexpr int kSubsetLanes = kLanes;  // rows per pass of the subset tables

struct ProgramView {
  int size, m, features, max_depth;
  const int* depth;
  const int* feature;
  const int* prev_depth;
  const int* bit;
  const unsigned char* is_leaf;
  const double* edge;
  const double* consts;
  const double* grid_weights;
};

// The subset plan (subset_plan.h): node arrays in the prepared tree's order.
struct SubsetView {
  int features;
  int max_visits, max_stack;   // bounds of the walk's list and stack
  std::int64_t tables;         // table entries
  const int* left;             // children, -1 at leaves
  const int* right;
  const int* local;            // local feature of the split
  const int* off;              // first entry of the node's table
  const int* bits;             // log2 of the table size
  const int* gpos;             // bit of the split feature in the table index
  const std::uint32_t* below;  // local features split on in the subtree
  const int* same_above;       // the child of the nearest split above on the same feature, on the path (-1: none)
  const double* prob_left;
  const double* prob_right;
  const double* expect;        // expected value of the subtree
  const int* image_at;         // start of the split's index images in images
  const std::uint32_t* images; // per bit of the index, its bit in the left child's index, then the right's
  const double* weights;       // Shapley weight of a coalition of s other features
};

// The path plan of a tree's SHAP interaction values (shap_interactions.h):
// per leaf its value and entries (one per player on its path), per entry
// its player, z, the splits its row must follow, and per grid point the
// log-derivative of its factor when followed less left_slope; per leaf the
// slots of its entry pairs.
struct InteractionView {
  int leaves, m, max_entries;
  const int* leaf_begin;       // leaves + 1
  const double* leaf_value;
  const int* player;           // local player of each entry
  const double* z;             // product of the entry's branch probabilities
  const double* follow_slope;  // entries x m
  const int* cond_begin;       // entries + 1
  const int* cond;             // 2 u: left at node u; 2 u + 1: right
  const int* pair_begin;       // leaves + 1
  const int* pair_slot;
  const double* points;        // Gauss-Legendre points t on [0, 1]
  const double* complements;   // 1 - t
  const double* grid_weights;
  const double* left_slope;    // -1 / (1 - t)
};

// Scratch of the interaction kernel, in doubles (a 64-byte aligned buffer).
inline std::int64_t interaction_scratch_doubles(const InteractionView& p) {
  return (static_cast<std::int64_t>(2 * p.m + 1) * p.max_entries + p.m) * kLanes;
}

// Walk state of the program kernel, in doubles (a 64-byte aligned buffer)
// and bytes.
// With pairs (kWalkPairs), room for the pairs' sums too.
inline std::int64_t program_scratch_doubles(const ProgramView& p, bool pairs = false) {
  const std::int64_t depths = p.max_depth + 1, F = p.features;
  const std::int64_t extra = pairs ? (2 * depths * p.m + F * F) * kLanes : 0;
  return (2 * depths * p.m + F * p.m) * kLanes + extra + 2 * depths * p.m;
}
inline std::int64_t program_scratch_bytes(const ProgramView& p) { return 4 * (8 * (p.max_depth + 1) + 1); }

// Flags of the program kernel: the stretch starts a walk, ends it.
constexpr int kWalkStart = 1;
constexpr int kWalkEnd = 2;
// The walk also sums the interaction index of every pair of features (the
// mixed second derivatives), into pairs at its end; every stretch of a walk
// carries the flag.
constexpr int kWalkPairs = 4;

// goes_left[u]: bit l set when row l goes left at node u of the prepared
// tree. out (written at the end of a walk): features x kLanes values, the
// Shapley value of each local feature for each row. pairs (kWalkPairs
// only, written at the end): features x features x kLanes, entry (a, b) of
// a < b at (a features + b) kLanes, the Shapley interaction index of the
// two local features for each row (other entries untouched).
using ProgramKernel = void (*)(const ProgramView& p, const unsigned* goes_left, double* scratch,
                               unsigned char* bytes, int flags, double* out, double* pairs);
// arena: the plan's arena doubles (SubsetPlan::arena) on a 64-byte boundary.
// phi and t2: features x kLanes each (t2 may be null). On return the arena
// starts with the root's table, every row's v(S) for every subset S of the
// tree's features: entry S of row l at S * kSubsetLanes + l (the
// interaction games read it, interaction_games.h).
using SubsetKernel = void (*)(const SubsetView& s, const unsigned* goes_left, double* arena, double* phi,
                              double* t2);
// phi (features x kLanes) gets each row's Shapley values added, pairs
// (slots x kLanes) each slot's whole interaction index; both 64-byte aligned.
using InteractionKernel = void (*)(const InteractionView& p, const unsigned* goes_left, double* scratch,
                                   double* phi, double* pairs);

struct KernelSet {
  ProgramKernel program;
  SubsetKernel subsets;
  InteractionKernel interactions;
  const char* name;
};

KernelSet generic_kernels();
// Null entries when the build or the machine lacks the instruction set.
KernelSet avx2_kernels();
KernelSet avx512_kernels();

}  // namespace mivra_ensemble
