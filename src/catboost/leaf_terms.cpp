#include "catboost/leaf_terms.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <unordered_map>

#include "common/fail.h"

std::vector<int> project_masks(const std::vector<int>& from, const std::vector<int>& to) {
  // Masks are ints: at most 30 positions on either side.
  if (from.size() > 30 || to.size() > 30) mivra::fail("Cannot project masks over more than 30 features.");
  std::unordered_map<int, int> position;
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
      if (source[j] >= 0 && ((m >> source[j]) & 1U)) bits |= 1 << j;
    }
    out[m] = bits;
  }
  return out;
}

namespace {

// binom(k - 1, s) in double, multiplying up from the smaller side.
double binomial_km1_s(int k, int s) {
  const int r = std::min(s, k - 1 - s);
  double binom = 1.0;
  for (int i = 1; i <= r; ++i) {
    binom = binom * (k - 1 - r + i);
    binom = binom / i;
  }
  return binom;
}

}  // namespace

void catboost_leaf_T0_T2_compact(const ObliviousTree& tree, int leaf, int n_features,
                                 std::vector<int>& features, std::vector<double>& t0,
                                 std::vector<double>& t2) {
  features.clear();
  t0.clear();
  t2.clear();
  const int depth = tree.max_depth;
  if (depth < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  if (depth == 0) return;
  if (depth > 30) mivra::fail("Invalid CatBoost symmetric-tree depth.");
  const std::size_t n_leaves = std::size_t{1} << depth;
  if (leaf < 0 || static_cast<std::size_t>(leaf) >= n_leaves) {
    mivra::fail("Leaf index %d is outside the tree's %d leaves.", leaf, static_cast<int>(n_leaves));
  }

  // Level features, and F(0) with the length of every suffix list: each F(j+1)
  // is a prefix of F(j), so F(j) is the first list_size[j] players. Depth is
  // at most 30 here, so fixed arrays hold them without allocating.
  std::array<int, 31> level_feature{};
  std::array<int, 31> players{};
  std::array<int, 32> list_size{};
  int k = 0;
  for (int j = depth - 1; j >= 0; --j) {
    const int f = tree.feature[(std::size_t{1} << j) - 1];
    level_feature[j] = f;
    if (std::find(players.begin(), players.begin() + k, f) == players.begin() + k) players[k++] = f;
    list_size[j] = k;
  }

  // Level D: one entry per leaf, its output.
  std::vector<double> below(tree.value.begin() + (n_leaves - 1),
                            tree.value.begin() + (2 * n_leaves - 1));
  std::vector<double> level;
  for (int j = depth - 1; j >= 0; --j) {
    const std::size_t width = std::size_t{1} << list_size[j];
    const std::size_t child_width = std::size_t{1} << list_size[j + 1];
    const int held_bit = static_cast<int>(
        std::find(players.begin(), players.begin() + list_size[j], level_feature[j]) - players.begin());
    // Projecting a mask over F(j) onto its prefix F(j+1) keeps the low bits.
    const std::size_t child_mask = child_width - 1;
    const bool goes_right = ((leaf >> (depth - 1 - j)) & 1) != 0;
    const std::size_t n_nodes = std::size_t{1} << j;
    level.resize(n_nodes * width);
    for (std::size_t r = 0; r < n_nodes; ++r) {
      const std::size_t node = n_nodes - 1 + r;
      const double denominator = std::max(1e-300, tree.n_node_samples[node]);
      const double w_left = tree.n_node_samples[tree.children_left[node]] / denominator;
      const double w_right = tree.n_node_samples[tree.children_right[node]] / denominator;
      const double* v_left = below.data() + (2 * r) * child_width;
      const double* v_right = below.data() + (2 * r + 1) * child_width;
      double* v = level.data() + r * width;
      for (std::size_t m = 0; m < width; ++m) {
        const std::size_t s = m & child_mask;
        if ((m >> held_bit) & 1U) {
          v[m] = goes_right ? v_right[s] : v_left[s];
        } else {
          v[m] = v_left[s] * w_left + v_right[s] * w_right;
        }
      }
    }
    below.swap(level);
  }

  // `below` is the root's table over subsets of F(0).
  if (k == 0) return;
  std::array<double, 31> sum0{};
  std::array<double, 31> sum2{};
  const std::size_t n_masks = std::size_t{1} << k;
  for (std::size_t S = 0; S < n_masks; ++S) {
    int s = 0;
    for (std::size_t b = S; b != 0; b &= b - 1) ++s;
    const double w = 1.0 / (k * binomial_km1_s(k, s));
    const double b0 = below[S];
    for (int p = 0; p < k; ++p) {
      if ((S >> p) & 1U) continue;
      if (players[p] < 0 || players[p] >= n_features) continue;
      const double a = below[S | (std::size_t{1} << p)];
      sum0[p] = (a - b0) * w + sum0[p];
      sum2[p] = (a * a - b0 * b0) * w + sum2[p];
    }
  }

  features.reserve(k);
  t0.reserve(k);
  t2.reserve(k);
  for (int p = 0; p < k; ++p) {
    if (players[p] < 0 || players[p] >= n_features) continue;
    if (sum0[p] != 0.0 || sum2[p] != 0.0) {  // NaN compares unequal and is kept
      features.push_back(players[p]);
      t0.push_back(sum0[p]);
      t2.push_back(sum2[p]);
    }
  }
}
