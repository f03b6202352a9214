/*
 * Computes the Shapley terms of one leaf and maps feature subsets between two feature lists. For
 * the terms, it reads one feature per level and supplies cover ratios and leaf outputs to
 * symmetric_leaf_terms, whose callback filters what reaches the output vectors. The three outputs
 * stay parallel: entry j of each belongs to the same feature.
 */
#include "catboost/leaf_terms.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <unordered_map>

#include "catboost/symmetric_leaf_terms.h"

#include "common/fail.h"

std::vector<int> project_masks(const std::vector<int>& from, const std::vector<int>& to) {
  // Masks are ints: at most 30 positions on either side.
  if (from.size() > 30 || to.size() > 30) mivra::fail("Cannot project masks over more than 30 features.");
  std::unordered_map<int, int> position;
  // A later duplicate overwrites the earlier position, so the last one counts.
  for (std::size_t i = 0; i < from.size(); ++i) position[from[i]] = static_cast<int>(i);
  // Bit of `from` that drives each position of `to` (-1: none).
  std::vector<int> source(to.size(), -1);
  for (std::size_t j = 0; j < to.size(); ++j) {
    const auto hit = position.find(to[j]);
    if (hit != position.end()) source[j] = hit->second;
  }
  const std::size_t n_masks = std::size_t{1} << from.size();
  std::vector<int> out(n_masks, 0);
  for (std::size_t m = 0; m < n_masks; ++m) {
    int bits = 0;
    for (std::size_t j = 0; j < to.size(); ++j) {
      // With from = {4, 7} and to = {7, 9}, source is {1, -1}: masks 0 to 3 map to 0, 0, 1, 1.
      // Feature 9 has no source, so its bit stays 0.
      if (source[j] >= 0 && ((m >> source[j]) & 1U)) bits |= 1 << j;
    }
    out[m] = bits;
  }
  return out;
}

void catboost_leaf_T0_T2_compact(const ObliviousTree& tree, int leaf, int n_features,
                                 std::vector<int>& features, std::vector<double>& t0,
                                 std::vector<double>& t2) {
  features.clear();
  t0.clear();
  t2.clear();
  const int depth = tree.max_depth;
  if (depth < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  // A single-leaf tree has no splits and hence no players; the emptied lists are the result.
  if (depth == 0) return;
  if (depth > 30) mivra::fail("Invalid CatBoost symmetric-tree depth.");
  const std::size_t n_leaves = std::size_t{1} << depth;
  if (leaf < 0 || static_cast<std::size_t>(leaf) >= n_leaves) {
    mivra::fail("Leaf index %d is outside the tree's %d leaves.", leaf, static_cast<int>(n_leaves));
  }
  std::array<int, 30> level_feature{};
  // The first node of level j stands for the whole level: nodes 0, 1, 3, 7 and so on.
  for (int j = 0; j < depth; ++j) level_feature[j] = tree.feature[(std::size_t{1} << j) - 1];
  // A child's weight is its cover over its parent's.
  auto weights = [&tree](std::size_t node, double* left, double* right) {
    // The floor avoids 0 / 0: a node with zero cover whose children also have zero cover gets
    // weights 0, not NaN.
    const double denominator = std::max(1e-300, tree.n_node_samples[node]);
    *left = tree.n_node_samples[tree.children_left[node]] / denominator;
    *right = tree.n_node_samples[tree.children_right[node]] / denominator;
  };
  mivra_symmetric::LeafTermsWork work;
  features.reserve(static_cast<std::size_t>(depth));
  t0.reserve(static_cast<std::size_t>(depth));
  t2.reserve(static_cast<std::size_t>(depth));
  mivra_symmetric::symmetric_leaf_terms(
      depth, level_feature.data(), weights, tree.value.data() + (n_leaves - 1), leaf, work,
      [&](int f, double sum0, double sum2) {
        // Dropped only from the output; the feature has already taken part in the split of the
        // shares.
        if (f < 0 || f >= n_features) return;
        if (sum0 != 0.0 || sum2 != 0.0) {  // NaN compares unequal and is kept
          features.push_back(f);
          t0.push_back(sum0);
          t2.push_back(sum2);
        }
      });
}
