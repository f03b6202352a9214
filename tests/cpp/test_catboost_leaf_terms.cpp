/*
 * Compares the per-leaf T0 and T2 terms of symmetric trees with hand-worked numbers and with an
 * exhaustive oracle. For one leaf, the players are the distinct split features of the levels. T0
 * shares out the change in expected output from no held feature to all of them, and T2 does the
 * same for the squared output. oracle_terms gets both by calling oracle_v on every subset of
 * players, while leaf_terms wraps the routine under test. The last test instead compares the
 * all-leaves routine with the single-leaf one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "catboost/catboost_core.h"
#include "catboost/symmetric_leaf_terms.h"
#include "common/fail.h"
#include "catboost_trees.h"

namespace {

// Parallel arrays: t0[e] and t2[e] belong to features[e].
struct Terms {
  std::vector<int> features;
  std::vector<double> t0, t2;
};

// Starts from empty vectors on each call, so tests about leftover output call the routine
// directly.
Terms leaf_terms(const ObliviousTree& tree, int leaf, int n_features) {
  Terms out;
  catboost_leaf_T0_T2_compact(tree, leaf, n_features, out.features, out.t0, out.t2);
  return out;
}

// ---- Oracle written from the definitions ---------------------------------
// v(S): expected output below `node` when the features in `held` follow the
// leaf's branches and the others are averaged by the cover ratios. Each node's
// own split feature is used.
double oracle_v(const ObliviousTree& t, int node, int level, int leaf,
                const std::vector<int>& held) {
  const int depth = t.max_depth;
  // Nodes are in heap order, so leaf number c sits at node (1 << depth) - 1 + c and is reached
  // once level equals depth.
  if (level == depth) return t.value[node];
  const int left = 2 * node + 1, right = 2 * node + 2;
  const bool is_held = std::find(held.begin(), held.end(), t.feature[node]) != held.end();
  if (is_held) {
    // The root's branch is the highest bit of the leaf number. At depth 3, leaf 5 is binary 101:
    // right, left, right, through nodes 0, 2, 5 and 12, which is 7 + 5.
    const bool go_right = (leaf >> (depth - 1 - level)) & 1;
    return oracle_v(t, go_right ? right : left, level + 1, leaf, held);
  }
  // Divides by the node's own cover, not by the sum of its children's. The two differ when covers
  // are drawn independently, and then the ratios do not add up to 1.
  const double c = t.n_node_samples[node];
  return t.n_node_samples[left] / c * oracle_v(t, left, level + 1, leaf, held) +
         t.n_node_samples[right] / c * oracle_v(t, right, level + 1, leaf, held);
}

double factorial(int m) { return m <= 1 ? 1.0 : m * factorial(m - 1); }

struct OracleTerms {
  std::vector<int> players;  // distinct level features, deepest occurrence first
  std::vector<double> phi0, phi2;
};

// Plain Shapley enumeration: for each player, every subset S of the others is tried with and
// without that player. The cost grows as 2^k with two tree walks per subset, so this suits only
// shallow trees.
OracleTerms oracle_terms(const ObliviousTree& t, int leaf) {
  OracleTerms o;
  for (int k = t.max_depth - 1; k >= 0; --k) {
    // (1 << k) - 1 is the first node of level k. Reading that one node is enough because a
    // symmetric tree has one split per level.
    const int f = t.feature[(1 << k) - 1];
    if (std::find(o.players.begin(), o.players.end(), f) == o.players.end()) o.players.push_back(f);
  }
  const int k = static_cast<int>(o.players.size());
  o.phi0.assign(k, 0.0);
  o.phi2.assign(k, 0.0);
  for (int p = 0; p < k; ++p) {
    for (int S = 0; S < (1 << k); ++S) {
      if (S & (1 << p)) continue;
      std::vector<int> held;
      for (int q = 0; q < k; ++q) if (S & (1 << q)) held.push_back(o.players[q]);
      const double without = oracle_v(t, 0, 0, leaf, held);
      // Adding p after S is complete lets the same vector serve both evaluations, and it is why
      // the size of S is held.size() - 1 below.
      held.push_back(o.players[p]);
      const double with = oracle_v(t, 0, 0, leaf, held);
      const int s = static_cast<int>(held.size()) - 1;
      // Shapley weight s!(k-1-s)!/k!. With two players both subset sizes weigh 1/2; with three,
      // sizes 0, 1 and 2 weigh 1/3, 1/6 and 1/3.
      const double w = factorial(s) * factorial(k - 1 - s) / factorial(k);
      o.phi0[p] += w * (with - without);
      // The squares are taken before differencing, so phi2 shares out v squared and is not the
      // square of phi0.
      o.phi2[p] += w * (with * with - without * without);
    }
  }
  return o;
}

// The tolerance is absolute up to magnitude 1 and relative beyond it. A NaN on either side fails.
void expect_close(double got, double want, const char* what) {
  EXPECT_NEAR(got, want, 1e-10 * std::max(1.0, std::fabs(want))) << what;
}

// ---- project_masks ---------------------------------------------------------

TEST(ProjectMasks, MapsBitsByIdAndIgnoresAbsentIds) {
  // Bit i of a mask stands for from[i]. Mask 5 holds 7 and 9; 7 is absent from the target and 9 is
  // its bit 1, so entry 5 is 2.
  EXPECT_EQ(project_masks({7, 3, 9}, {3, 9}), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
  // The result has one entry per subset of `from`, whatever `to` holds: four zeros here, and a
  // single entry for an empty `from` below.
  EXPECT_EQ(project_masks({7, 3}, {}), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(project_masks({}, {4, 5}), (std::vector<int>{0}));
  // Ids of `to` absent from `from` never set a bit; order of `to` decides the bit.
  EXPECT_EQ(project_masks({1, 2}, {5, 2, 1}), (std::vector<int>{0, 4, 2, 6}));
  // A repeated id counts at its last position only.
  EXPECT_EQ(project_masks({3, 7, 3}, {3}), (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(ProjectMasks, OntoAPrefixClearsTheHighBits) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<int> from(1 + trial % 9);
    // Steps of 100 plus an offset below 50 keep the ids distinct, so the rule for repeated ids
    // cannot interfere.
    for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<int>(100 * i + rng() % 50);
    // The cut runs from 0 to the full length, covering both the empty prefix and the identity
    // projection.
    const std::size_t cut = rng() % (from.size() + 1);
    const std::vector<int> prefix(from.begin(), from.begin() + cut);
    const std::vector<int> got = project_masks(from, prefix);
    ASSERT_EQ(got.size(), std::size_t{1} << from.size());
    for (std::size_t m = 0; m < got.size(); ++m) {
      EXPECT_EQ(got[m], static_cast<int>(m & ((std::size_t{1} << cut) - 1)));
    }
  }
}

// ---- worked examples -------------------------------------------------------

TEST(LeafTerms, DepthOneExample) {
  // Without the feature the output is 0.4 * 1 + 0.6 * 3 = 2.2. Leaf 1 gives 3 - 2.2 = 0.8 and 9 -
  // 4.84 = 4.16; leaf 0 gives 1 - 2.2 = -1.2 and 1 - 4.84 = -3.84.
  const ObliviousTree tree = make_symmetric_tree({0}, {0.5}, {1.0, 3.0}, {10, 4, 6});
  const Terms right = leaf_terms(tree, 1, 1);
  EXPECT_EQ(right.features, std::vector<int>{0});
  expect_close(right.t0[0], 0.8, "t0 leaf 1");
  expect_close(right.t2[0], 4.16, "t2 leaf 1");
  const Terms left = leaf_terms(tree, 0, 3);
  EXPECT_EQ(left.features, std::vector<int>{0});
  expect_close(left.t0[0], -1.2, "t0 leaf 0");
  expect_close(left.t2[0], -3.84, "t2 leaf 0");
}

TEST(LeafTerms, DepthTwoExampleListsFeaturesDeepestFirst) {
  const ObliviousTree tree = make_symmetric_tree({1, 0}, {0, 0}, {1, 2, 3, 5}, {1, 3, 2, 4});
  // Only leaf covers were passed in, so the root's 10 shows that the inner covers are their sums.
  EXPECT_EQ(tree.n_node_samples[0], 10);
  const Terms leaf0 = leaf_terms(tree, 0, 2);
  EXPECT_EQ(leaf0.features, (std::vector<int>{0, 1}));
  // For leaf 0, v is 3.3 with nothing held, 2.2 holding feature 0, 1.75 holding feature 1, and 1
  // holding both. Feature 0 gets ((2.2 - 3.3) + (1 - 1.75)) / 2 = -0.925.
  expect_close(leaf0.t0[0], -0.925, "t0[0]");
  expect_close(leaf0.t0[1], -1.375, "t0[1]");
  expect_close(leaf0.t2[0], -4.05625, "t2[0]");
  expect_close(leaf0.t2[1], -5.83375, "t2[1]");
  const Terms leaf3 = leaf_terms(tree, 3, 2);
  EXPECT_EQ(leaf3.features, (std::vector<int>{0, 1}));
  // These values involve thirds and are written to five decimals, hence the wider tolerance.
  EXPECT_NEAR(leaf3.t0[0], 0.58333, 1e-5);
  EXPECT_NEAR(leaf3.t0[1], 1.11667, 1e-5);
  EXPECT_NEAR(leaf3.t2[0], 4.88611, 1e-5);
  EXPECT_NEAR(leaf3.t2[1], 9.22389, 1e-5);
  // Efficiency: the T0 of a leaf sum to its output minus v(empty) = 3.3.
  expect_close(leaf3.t0[0] + leaf3.t0[1], 5 - 3.3, "efficiency");
}

TEST(LeafTerms, SingleLeafTreeHasNoPlayers) {
  const ObliviousTree tree = make_symmetric_tree({}, {}, {2.5}, {7});
  Terms out;
  // Stale entries are planted so that the test also shows the outputs being cleared when there is
  // nothing to list.
  out.features = {9};
  out.t0 = {1};
  out.t2 = {1};
  catboost_leaf_T0_T2_compact(tree, 0, 4, out.features, out.t0, out.t2);
  EXPECT_TRUE(out.features.empty() && out.t0.empty() && out.t2.empty());
}

TEST(LeafTerms, OneFeatureAtEveryLevelIsOnePlayer) {
  const ObliviousTree tree =
      make_symmetric_tree({2, 2, 2}, {0, 1, 2}, {1, -2, 3, 0.5, 4, 6, -1, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  // With a single player the only subsets are empty and full, so T0 is the leaf's output minus the
  // cover-weighted mean of all leaves, here 73 / 36. T2 is the same difference of squares.
  double mean = 0, total = 0;
  for (int c = 0; c < 8; ++c) {
    mean += tree.n_node_samples[7 + c] * tree.value[7 + c];
    total += tree.n_node_samples[7 + c];
  }
  mean /= total;
  for (int leaf = 0; leaf < 8; ++leaf) {
    const Terms t = leaf_terms(tree, leaf, 3);
    ASSERT_EQ(t.features, std::vector<int>{2});
    const double out = tree.value[7 + leaf];
    expect_close(t.t0[0], out - mean, "t0");
    expect_close(t.t2[0], out * out - mean * mean, "t2");
  }
}

TEST(LeafTerms, OutOfRangePlayersCountButAreNotListed) {
  // Level features 5, 0, 1: with n_features = 2, feature 5 is still a player.
  const ObliviousTree tree = make_symmetric_tree({5, 0, 1}, {0, 0, 0}, {1, 4, -2, 3, 0, 2, 7, -1},
                                                 {3, 1, 2, 5, 1, 1, 2, 4});
  for (int leaf = 0; leaf < 8; ++leaf) {
    const Terms all = leaf_terms(tree, leaf, 6);
    const Terms cut = leaf_terms(tree, leaf, 2);
    EXPECT_EQ(all.features, (std::vector<int>{1, 0, 5}));
    EXPECT_EQ(cut.features, (std::vector<int>{1, 0}));
    for (int e = 0; e < 2; ++e) {
      // Exact equality is intended: n_features filters the listing only. Leaving feature 5 out of
      // the game would change the weights from three players to two.
      EXPECT_EQ(cut.t0[e], all.t0[e]);
      EXPECT_EQ(cut.t2[e], all.t2[e]);
    }
    // Negative ids are never listed either.
    const Terms none = leaf_terms(tree, leaf, 0);
    EXPECT_TRUE(none.features.empty());
  }
}

TEST(LeafTerms, ExactZerosAreDroppedAndNaNsKept) {
  // Level 1 splits leaves of equal output with halving covers: its feature's
  // terms are exactly zero and it is not listed.
  const ObliviousTree flat = make_symmetric_tree({0, 1}, {0, 0}, {1, 1, 3, 3}, {2, 2, 2, 2});
  // Holding feature 1 swaps 0.5 * 1 + 0.5 * 1 for 1, or the same with 3. Halves are exact in
  // binary, so the differences are true zeros rather than rounding residue.
  for (int leaf = 0; leaf < 4; ++leaf) {
    const Terms t = leaf_terms(flat, leaf, 2);
    EXPECT_EQ(t.features, std::vector<int>{0});
  }
  const ObliviousTree nan_leaf = make_symmetric_tree(
      {0}, {0}, {1.0, std::numeric_limits<double>::quiet_NaN()}, {1, 1});
  // Leaf 0 itself outputs 1, but averaging over both leaves brings in the NaN, so its term is NaN
  // and must stay listed.
  const Terms t = leaf_terms(nan_leaf, 0, 1);
  ASSERT_EQ(t.features, std::vector<int>{0});
  EXPECT_TRUE(std::isnan(t.t0[0]));
}

TEST(LeafTerms, OutputsHoldOnlyTheLastCall) {
  const ObliviousTree big = make_symmetric_tree({0, 1, 2}, {0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 9}, {1, 1, 1, 1, 1, 1, 1, 1});
  const ObliviousTree small = make_symmetric_tree({3}, {0}, {1, 2}, {1, 1});
  Terms out;
  // The larger result comes first, so appending or failing to shrink would leave extra entries
  // after the second call.
  catboost_leaf_T0_T2_compact(big, 5, 4, out.features, out.t0, out.t2);
  EXPECT_EQ(out.features.size(), 3u);
  catboost_leaf_T0_T2_compact(small, 1, 4, out.features, out.t0, out.t2);
  EXPECT_EQ(out.features, std::vector<int>{3});
  EXPECT_EQ(out.t0.size(), 1u);
  EXPECT_EQ(out.t2.size(), 1u);
}

TEST(LeafTerms, BadDepthOrLeafIsRefused) {
  ObliviousTree tree = make_symmetric_tree({0}, {0}, {1, 2}, {1, 1});
  std::vector<int> f;
  std::vector<double> a, b;
  // A tree of depth 1 has leaves 0 and 1, so 2 is the first number past the end.
  EXPECT_THROW(catboost_leaf_T0_T2_compact(tree, 2, 1, f, a, b), mivra::Error);
  EXPECT_THROW(catboost_leaf_T0_T2_compact(tree, -1, 1, f, a, b), mivra::Error);
  tree.max_depth = -1;
  EXPECT_THROW(catboost_leaf_T0_T2_compact(tree, 0, 1, f, a, b), std::length_error);
}

// ---- random trees against the oracle ---------------------------------------

TEST(LeafTerms, MatchBruteForceShapleyOnRandomTrees) {
  std::mt19937 rng(20261216);
  std::uniform_real_distribution<double> value(-5, 5), cover(0.1, 10);
  int checked = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const int depth = trial % 9;
    // Features from 0..5 with repeats; n_features 4 leaves 4 and 5 out of range.
    std::vector<int> features(depth);
    std::vector<double> thresholds(depth, 0.0);
    for (int k = 0; k < depth; ++k) features[k] = static_cast<int>(rng() % 6);
    // Sizes for a heap of this depth: at depth 3, 8 leaves and 15 covers, one for each node.
    std::vector<double> leaves(1u << depth), covers((2u << depth) - 1);
    for (double& v : leaves) v = value(rng);
    for (double& c : covers) c = cover(rng);  // independent covers: ratios need not sum to 1
    const ObliviousTree tree = make_symmetric_tree(features, thresholds, leaves, covers);
    const int n_features = 4;
    for (int leaf = 0; leaf < (1 << depth); ++leaf) {
      const Terms got = leaf_terms(tree, leaf, n_features);
      const OracleTerms want = oracle_terms(tree, leaf);
      std::vector<int> listed;
      for (std::size_t p = 0; p < want.players.size(); ++p) {
        const int f = want.players[p];
        // Mirrors the listing rule: the id is in range and at least one of the two terms is
        // nonzero. One zero term alone does not drop a player.
        if (f < n_features && (want.phi0[p] != 0 || want.phi2[p] != 0)) listed.push_back(f);
      }
      ASSERT_EQ(got.features, listed) << "depth " << depth << " leaf " << leaf;
      for (std::size_t e = 0; e < listed.size(); ++e) {
        // Unlisted players leave gaps in the oracle's arrays, so e cannot index them directly.
        const std::size_t p = std::find(want.players.begin(), want.players.end(), listed[e]) -
                              want.players.begin();
        expect_close(got.t0[e], want.phi0[p], "T0");
        expect_close(got.t2[e], want.phi2[p], "T2");
        ++checked;
      }
    }
  }
  // Guards against passing with hardly anything compared, for instance if both sides listed no
  // features.
  EXPECT_GT(checked, 1000);
}

// Every leaf's terms at once share the tables of common branch suffixes;
// they must equal the leaf-by-leaf computation bit for bit, players in the
// same order, for repeated players and for depths up to 10.
TEST(LeafTerms, AllLeavesAtOnceEqualLeafByLeaf) {
  std::mt19937 rng(20261217);
  std::uniform_real_distribution<double> value(-5, 5), weight(0.0, 1.0);
  for (int depth = 0; depth <= 10; ++depth) {
    std::vector<int> player(depth);
    for (int& f : player) f = static_cast<int>(rng() % 7);
    // A tree of this depth has 2^depth - 1 inner nodes, so the weight vectors have one entry to
    // spare and are nonempty even at depth 0.
    std::vector<double> leaf_value(std::size_t{1} << depth), left((std::size_t{1} << depth)), right(left.size());
    for (double& v : leaf_value) v = value(rng);
    for (std::size_t h = 0; h < left.size(); ++h) {
      left[h] = weight(rng);
      right[h] = h % 5 == 0 ? 0.0 : 1.0 - left[h];  // some branches carry no weight
    }
    auto weights = [&](std::size_t node, double* l, double* r) {
      *l = left[node];
      *r = right[node];
    };
    std::vector<std::vector<std::pair<int, std::array<double, 2>>>> all(leaf_value.size());
    // The same work object serves the all-leaves call and then every single-leaf call, so results
    // must not depend on what an earlier call left in it.
    mivra_symmetric::LeafTermsWork work;
    mivra_symmetric::symmetric_all_leaf_terms(depth, player.data(), weights, leaf_value.data(), work,
                                              [&](int c, int p, double t0, double t2) {
                                                // Grouping by leaf makes the order in which leaves
                                                // are reported irrelevant, while the order of
                                                // players within a leaf is kept and compared.
                                                all[static_cast<std::size_t>(c)].push_back({p, {t0, t2}});
                                              });
    for (int c = 0; c < static_cast<int>(leaf_value.size()); ++c) {
      std::vector<std::pair<int, std::array<double, 2>>> one;
      mivra_symmetric::symmetric_leaf_terms(depth, player.data(), weights, leaf_value.data(), c, work,
                                            [&](int p, double t0, double t2) { one.push_back({p, {t0, t2}}); });
      ASSERT_EQ(all[static_cast<std::size_t>(c)].size(), one.size()) << "depth " << depth << " leaf " << c;
      for (std::size_t e = 0; e < one.size(); ++e) {
        EXPECT_EQ(all[static_cast<std::size_t>(c)][e].first, one[e].first);
        EXPECT_EQ(all[static_cast<std::size_t>(c)][e].second[0], one[e].second[0]) << "depth " << depth;
        EXPECT_EQ(all[static_cast<std::size_t>(c)][e].second[1], one[e].second[1]) << "depth " << depth;
      }
    }
  }
}

}  // namespace
