/*
 * Reduces each row to the directions it takes at the internal nodes and gives rows with equal
 * directions one group number. group_rows_by_pattern refills a single PathPattern per row and
 * looks it up in a hash map.
 */
#include "general/path_patterns.h"

#include "general/split_rule.h"

std::size_t VecBoolHash::operator()(const PathPattern& pattern) const {
  std::uint64_t seed = pattern.bits;
  for (std::size_t w = 0; w < pattern.words.size(); ++w) {
    std::uint32_t word = pattern.words[w];
    while (word != 0) {
      // Takes the lowest set bit, which the last statement of the loop then clears: word 1 holding
      // 40 yields bits 35 and 37.
      const std::uint64_t i = w * 32 + static_cast<std::uint64_t>(__builtin_ctz(word));
      seed ^= (i + std::uint64_t{0x9e3779b9u}) + (seed << 6) + (seed >> 2);
      word &= word - 1;
    }
  }
  return static_cast<std::size_t>(seed);
}

void path_pattern(const Eigen::MatrixXd& x, Eigen::Index i, const TreeSummary& tree,
                  PathPattern& pattern) {
  const int n = tree.node_count;
  pattern.bits = static_cast<std::size_t>(n);
  // Rounds up to whole words, so 33 nodes take 2, and clears the bits of the previous row.
  pattern.words.assign((pattern.bits + 31) / 32, 0u);
  for (int k = 0; k < n; ++k) {
    if (tree.children_left[k] < 0) continue;
    if (split_goes_left(tree, k, x(i, tree.feature[k]))) {
      pattern.words[k / 32] |= std::uint32_t{1} << (k % 32);
    }
  }
}

PatternGroups group_rows_by_pattern(const Eigen::MatrixXd& x, const TreeSummary& tree) {
  const Eigen::Index n = x.rows();
  PatternGroups groups;
  groups.group_of_row.resize(n);
  std::unordered_map<PathPattern, int, VecBoolHash> group_of_pattern;
  group_of_pattern.max_load_factor(1.0f);
  group_of_pattern.reserve(n);
  PathPattern pattern;
  for (Eigen::Index i = 0; i < n; ++i) {
    path_pattern(x, i, tree, pattern);
    // The next free number is stored only for a new pattern; patterns A, B, A give groups 0, 1, 0.
    const auto [at, is_new] =
        group_of_pattern.try_emplace(pattern, static_cast<int>(groups.first_row.size()));
    if (is_new) groups.first_row.push_back(static_cast<int>(i));
    groups.group_of_row[i] = at->second;
  }
  return groups;
}
