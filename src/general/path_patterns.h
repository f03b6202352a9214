// Path patterns of a general tree and the grouping of rows by pattern.
//
// A row's pattern has one bit per node: bit k is set when node k is internal
// and the row would go left there, whether or not its own path reaches k.
// The path weights depend on the row only through these directions, so rows
// with equal patterns share one computation.
#pragma once

#include "common/eigen.h"
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "general/tree_summary.h"

// node_count bits, packed 32 to a word: bit k in word k / 32 at k % 32.
struct PathPattern {
  std::size_t bits = 0;
  std::vector<std::uint32_t> words;

  bool operator==(const PathPattern& other) const {
    return bits == other.bits && words == other.words;
  }
};

// seed = number of bits; for every set bit i, ascending:
//   seed ^= (i + 0x9e3779b9) + (seed << 6) + (seed >> 2)   (unsigned 64-bit).
// Not noexcept, so the standard map keeps each entry's hash and compares it
// before the patterns themselves.
struct VecBoolHash {
  std::size_t operator()(const PathPattern& pattern) const;
};

// Fills pattern (reusing its storage) for row i of x. The tree must satisfy
// check_tree_structure for x.cols().
void path_pattern(const Eigen::MatrixXd& x, Eigen::Index i, const TreeSummary& tree,
                  PathPattern& pattern);

// Rows of x grouped by pattern: group g is first met at row first_row[g], and
// group_of_row[i] is the group of row i. Groups are numbered in order of
// first appearance.
struct PatternGroups {
  std::vector<int> first_row;
  std::vector<int> group_of_row;
};

PatternGroups group_rows_by_pattern(const Eigen::MatrixXd& x, const TreeSummary& tree);
