/*
 * Turns the thresholds of oblivious levels into sorted border lists, and blocks of rows into
 * one-byte bins against them. make_level_bins merges borders across the marked trees, drops
 * features that bins cannot represent and records each level's position in its list. bin_block
 * then needs that result and the same model, because both read missing values through
 * missing_value.
 */
#include "ensemble/level_bins.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "ensemble/split_rule.h"

namespace mivra_ensemble {

namespace {

// A feature's missing value as the oblivious input reads it.
float missing_value(const Ensemble& model, int f) {
  // Infinity fails v <= border at a finite border and goes right; -infinity passes and goes left.
  // Features past the end of nan_right read as -infinity.
  const float inf = std::numeric_limits<float>::infinity();
  return f < static_cast<int>(model.nan_right.size()) && model.nan_right[f] ? inf : -inf;
}

}  // namespace

LevelBins make_level_bins(const Ensemble& model, const std::vector<PreparedTree>& trees,
                          const std::vector<unsigned char>& per_leaf) {
  const int p = model.n_features;
  LevelBins bins;
  bins.borders.assign(static_cast<std::size_t>(p), {});
  bins.position.assign(trees.size(), {});
  if (model.rule != SplitRule::float_le) return bins;
  std::vector<unsigned char> refused(static_cast<std::size_t>(p), 0);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    if (!per_leaf[t]) continue;
    const PreparedTree& tree = trees[t];
    for (const int u : tree.levels.node) {
      const int f = tree.feature[u];
      const float border = static_cast<float>(tree.threshold[u]);
      // One disagreeing level refuses the whole feature, since its levels share one bin per value.
      // With nan_right 0, missing reads as -infinity, which passes border 0.5, so default_left
      // must be nonzero there.
      if (std::isnan(border) || (missing_value(model, f) <= border) != (tree.default_left[u] != 0)) refused[f] = 1;
      bins.borders[f].push_back(border);
    }
  }
  for (int j = 0; j < p; ++j) {
    std::vector<float>& b = bins.borders[j];
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    // 255 borders give bins 0 to 255, the full range of one byte.
    if (refused[j] || b.size() > 255) b.clear();
    bins.any = bins.any || !b.empty();
  }
  // Positions need a second pass, after the borders of all marked trees are merged. With borders
  // 1, 2.5 and 4, the level at 2.5 gets position 1: value 3 has bin 2 and goes right, value 2.5
  // has bin 1 and goes left.
  for (std::size_t t = 0; t < trees.size(); ++t) {
    if (!per_leaf[t]) continue;
    const PreparedTree& tree = trees[t];
    for (const int u : tree.levels.node) {
      const std::vector<float>& b = bins.borders[tree.feature[u]];
      const float border = static_cast<float>(tree.threshold[u]);
      bins.position[t].push_back(
          b.empty() ? -1 : static_cast<int>(std::lower_bound(b.begin(), b.end(), border) - b.begin()));
    }
  }
  return bins;
}

void bin_block(const LevelBins& bins, const Ensemble& model, const double* x, std::int64_t n, const int* cols,
               std::int64_t first, std::int64_t rows, std::vector<std::uint8_t>& out, std::vector<std::int64_t>& col) {
  const int p = static_cast<int>(bins.borders.size());
  col.assign(static_cast<std::size_t>(p), -1);
  std::int64_t used = 0;
  for (int j = 0; j < p; ++j) {
    if (!bins.borders[j].empty()) col[j] = rows * used++;
  }
  out.resize(static_cast<std::size_t>(rows * used));
  for (int j = 0; j < p; ++j) {
    const std::vector<float>& b = bins.borders[j];
    if (b.empty()) continue;
    const float missing = missing_value(model, j);
    const double* column = x + n * static_cast<std::int64_t>(cols[j]) + first;
    std::uint8_t* bin = out.data() + col[j];
    for (std::int64_t r = 0; r < rows; ++r) {
      const float v = std::isnan(column[r]) ? missing : static_cast<float>(column[r]);
      // Borders below the value (the value goes right of exactly those), by
      // a binary search whose steps depend on the number of borders alone.
      const float* base = b.data();
      std::size_t left = b.size();
      const auto right_of = [v](float border) { return !below_threshold<SplitRule::float_le>(v, border); };
      // For value 3 and borders 1, 2.5, 4: base moves to 2.5, stays there after testing 4, and the
      // final test adds one, giving bin 2.
      while (left > 1) {
        const std::size_t half = left / 2;
        base = right_of(base[half]) ? base + half : base;
        left -= half;
      }
      bin[r] = static_cast<std::uint8_t>((base - b.data()) + (right_of(*base) ? 1 : 0));
    }
  }
}

}  // namespace mivra_ensemble
