// The per-row kernels, kLanes rows at a time (one lane per row). They read
// plain views of the row-independent plans, so that the same source can be
// compiled for several instruction sets (kernel_*.cpp) and picked at run time.
#pragma once

#include <cstdint>

namespace mivra_ensemble {

constexpr int kLanes = 32;        // rows per pass; lane masks are 32-bit
constexpr int kSubsetLanes = 8;   // rows per pass of the subset tables

struct ProgramView {
  int size, m, features, max_depth;
  const int* depth;
  const int* feature;
  const int* prev;
  const int* bit;
  const unsigned char* is_leaf;
  const double* leaf;
  const double* edge;
  const double* consts;
  const double* grid_weights;
};

struct SubsetView {
  int ops, features;
  const int* node;       // prepared tree node of the op
  const int* off;        // table of the op in the arena
  const int* off_left;   // tables of its children
  const int* off_right;
  const int* bits;       // log2 of the table size
  const int* gpos;       // bit of the split feature in the table index
  const double* prob_left;
  const double* prob_right;
  const double* value;   // leaf value
  const std::int64_t* map_at;   // start of the op's index maps in maps
  const std::uint32_t* maps;    // child index of every entry: left maps, then right maps
  const double* weights;        // Shapley weight of a coalition of s other features
};

// Scratch sizes in doubles (64-byte aligned buffers) and bytes.
inline std::int64_t program_scratch_doubles(const ProgramView& p) {
  return (2 * static_cast<std::int64_t>(p.max_depth + 1) * p.m + static_cast<std::int64_t>(p.features) * p.m) *
         kLanes;
}
inline std::int64_t program_scratch_bytes(const ProgramView& p) {
  return 4 * (static_cast<std::int64_t>(p.size) + 3 * static_cast<std::int64_t>(p.max_depth + 1));
}

// goes_left[u]: bit l set when row l goes left at node u of the prepared
// tree. out: features x kLanes values (Shapley value of each local feature
// for each row).
using ProgramKernel = void (*)(const ProgramView& p, const unsigned* goes_left, double* scratch,
                               unsigned char* bytes, double* out);
// arena: the plan's arena entries x kSubsetLanes doubles. phi and t2: features x
// kLanes each (t2 may be null).
using SubsetKernel = void (*)(const SubsetView& s, const unsigned* goes_left, double* arena, double* phi,
                              double* t2);

struct KernelSet {
  ProgramKernel program;
  SubsetKernel subsets;
  const char* name;
};

KernelSet generic_kernels();
// Null entries when the build or the machine lacks the instruction set.
KernelSet avx2_kernels();
KernelSet avx512_kernels();

}  // namespace mivra_ensemble
