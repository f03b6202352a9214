/*
 * Exercises what surrounds the leaf-term computation: validating a tree, routing rows to leaves,
 * and caching terms per leaf. The validation tests damage a good tree in one or two places and
 * compare the first message raised by two checks, one limited to what must hold for reading the
 * tree and a stricter one. The routing test feeds column-major data through level_splits into
 * leaf_indices_of_rows. The cache test shows that entries are tied to a leaf number alone, so
 * reset_leaf_cache must come between trees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "catboost/catboost_core.h"
#include "catboost/leaf_cache.h"
#include "common/fail.h"
#include "catboost_trees.h"

namespace {

const std::string kBadDepth = "Invalid CatBoost symmetric-tree depth.";
const std::string kIncomplete = "Fast CatBoost MIVRA requires a complete symmetric numeric tree.";
const std::string kBadSplit = "CatBoost split feature or threshold is invalid for the supplied x.";
const std::string kNotShared = "Fast CatBoost MIVRA requires one shared split per level.";
const std::string kBadCover = "Invalid CatBoost tree cover or value.";
// Handed to check_oblivious_tree_reads, which reports a node count that does not fit the depth in
// the caller's words; the full check takes no such text.
const char* const kOwn = "own node-count message";
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Seven nodes: the root splits on feature 2, nodes 1 and 2 on feature 0, and nodes 3 to 6 are
// leaves. The cases below rely on these positions.
ObliviousTree depth_two() {
  return make_symmetric_tree({2, 0}, {0.5, 1.5}, {1, 2, 3, 4}, {1, 2, 3, 4});
}

// Message of the first failing check, or "" when the tree passes.
std::string message_of(const std::function<void()>& check) {
  // Only mivra::Error is turned into text; an exception of another type escapes and fails the
  // test.
  try {
    check();
  } catch (const mivra::Error& e) {
    return e.what();
  }
  return "";
}

// One defect and the message expected from each check; spoil edits the tree in place.
struct Case {
  const char* name;
  std::function<void(ObliviousTree&)> spoil;
  std::string reads;  // message of check_oblivious_tree_reads ("" = passes)
  std::string fully;  // message of check_oblivious_tree_fully
};

TEST(TreeChecks, EachDefectGivesItsMessageInBothScopes) {
  // The two checks order their tests differently. Depth 40 no longer fits 7 nodes, so the reading
  // check reports the count while the full check reports the depth. Depth 30 with 2^31 - 1 nodes,
  // and depth -1 with 0, do fit, so both get as far as the depth itself. Rows with an empty first
  // message are defects that the reading check lets through, such as bad covers or a second node
  // that differs from its level.
  const std::vector<Case> cases = {
      {"valid", [](ObliviousTree&) {}, "", ""},
      {"node count off", [](ObliviousTree& t) { t.node_count = 6; }, kOwn, kIncomplete},
      {"depth 30 with matching count", [](ObliviousTree& t) { t.max_depth = 30; t.node_count = 2147483647; }, kBadDepth, kBadDepth},
      {"depth -1 with count 0", [](ObliviousTree& t) { t.max_depth = -1; t.node_count = 0; }, kBadDepth, kBadDepth},
      {"depth -5", [](ObliviousTree& t) { t.max_depth = -5; }, kOwn, kBadDepth},
      {"depth 40", [](ObliviousTree& t) { t.max_depth = 40; }, kOwn, kBadDepth},
      {"short value", [](ObliviousTree& t) { t.value.pop_back(); }, kIncomplete, kIncomplete},
      {"short children", [](ObliviousTree& t) { t.children_right.resize(3); }, kIncomplete, kIncomplete},
      {"long cover", [](ObliviousTree& t) { t.n_node_samples.push_back(1); }, "", kIncomplete},
      {"feature beyond x", [](ObliviousTree& t) { t.feature[0] = 3; }, kBadSplit, kBadSplit},
      {"negative level feature", [](ObliviousTree& t) { t.feature[1] = -1; t.feature[2] = -1; }, kBadSplit, kBadSplit},
      {"NaN threshold", [](ObliviousTree& t) { t.threshold[0] = kNaN; }, "", kBadSplit},
      {"infinite threshold", [](ObliviousTree& t) { t.threshold[1] = t.threshold[2] = kInf; }, "", kBadSplit},
      {"child off the heap", [](ObliviousTree& t) { t.children_left[2] = 7; }, kNotShared, kNotShared},
      {"right child swapped", [](ObliviousTree& t) { t.children_right[0] = 1; }, kNotShared, kNotShared},
      {"second node other feature", [](ObliviousTree& t) { t.feature[2] = 1; }, "", kNotShared},
      {"second node other threshold", [](ObliviousTree& t) { t.threshold[2] = 9; }, "", kNotShared},
      {"leaf with a child", [](ObliviousTree& t) { t.children_left[5] = 0; }, "", kIncomplete},
      {"zero cover", [](ObliviousTree& t) { t.n_node_samples[4] = 0; }, "", kBadCover},
      {"NaN cover", [](ObliviousTree& t) { t.n_node_samples[0] = kNaN; }, "", kBadCover},
      {"infinite value", [](ObliviousTree& t) { t.value[6] = -kInf; }, "", kBadCover},
      // Order: a level's bad feature is found before a later level's bad children.
      {"feature before children", [](ObliviousTree& t) { t.feature[0] = 9; t.children_left[1] = 0; }, kBadSplit, kBadSplit},
      {"children before covers", [](ObliviousTree& t) { t.children_left[1] = 0; t.n_node_samples[0] = 0; }, kNotShared, kNotShared},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps defects from piling up.
    ObliviousTree tree = depth_two();
    c.spoil(tree);
    // With 3 columns the valid features are 0 to 2, so the good tree already uses the last one and
    // feature 3 is the first refused.
    EXPECT_EQ(message_of([&] { check_oblivious_tree_reads(tree, 3, kOwn); }), c.reads) << c.name;
    EXPECT_EQ(message_of([&] { check_oblivious_tree_fully(tree, 3); }), c.fully) << c.name;
  }
}

TEST(TreeChecks, NodeCountMatchesDepthWithoutOverflow) {
  ObliviousTree t;
  // The count must be 2^(depth + 1) - 1: 127 at depth 6, and 2147483647, the largest int, at depth
  // 30. Depth 31 would need 2^32 - 1, which wraps to -1 in 32 bits, so that pair must be refused.
  // Depth -1 with 0 nodes satisfies the formula and passes here; the tree checks refuse it
  // separately.
  const struct { int depth, count; bool ok; } rows[] = {
      {0, 1, true}, {1, 3, true}, {6, 127, true}, {29, 1073741823, true},
      {30, 2147483647, true}, {31, -1, false}, {31, 2147483647, false}, {-1, 0, true},
      {-2, 0, false}, {-2147483647 - 1, -1, false}, {2147483647, 0, false}, {2, 6, false}};
  for (const auto& r : rows) {
    t.max_depth = r.depth;
    t.node_count = r.count;
    EXPECT_EQ(node_count_matches_depth(t), r.ok) << r.depth << " " << r.count;
  }
}

TEST(TreeChecks, DepthZeroNeedsNoColumns) {
  const ObliviousTree leaf = make_symmetric_tree({}, {}, {3}, {1});
  EXPECT_EQ(message_of([&] { check_oblivious_tree_reads(leaf, 0, kOwn); }), "");
  EXPECT_EQ(message_of([&] { check_oblivious_tree_fully(leaf, 0); }), "");
  // One split already needs column 0, so the same zero columns are refused.
  const ObliviousTree one = make_symmetric_tree({0}, {0}, {3, 4}, {1, 1});
  EXPECT_EQ(message_of([&] { check_oblivious_tree_reads(one, 0, kOwn); }), kBadSplit);
}

// ---- routing rows to leaves ------------------------------------------------

TEST(LeafIndex, LevelZeroIsTheMostSignificantBit) {
  // Level features 3 and 1, thresholds 0.5 and 2.0; x is 3 rows by 4 columns.
  const ObliviousTree tree = make_symmetric_tree({3, 1}, {0.5, 2.0}, {1, 2, 3, 4}, {1, 1, 1, 1});
  const double x[] = {0, 0, 0,                 // column 0
                      2.0, 2.5, kNaN,          // column 1
                      0, 0, 0,                 // column 2
                      0.7, 0.5, 0.9};          // column 3
  std::vector<int> leaf;
  // Row 0 has 0.7 > 0.5, then 2.0 on the border: right, left, leaf 2. Row 1 ties at 0.5, then 2.5
  // > 2.0: left, right, leaf 1. Row 2 goes right on 0.9 and left on NaN, leaf 2.
  leaf_indices_of_rows(level_splits(tree), x, 3, leaf);
  EXPECT_EQ(leaf, (std::vector<int>{2, 1, 2}));  // ties and NaN go left
  // Wrong length and nonzero contents, so the output must be both resized to the row count and
  // overwritten even when there are no levels.
  std::vector<int> none = {5, 5};
  leaf_indices_of_rows(level_splits(make_symmetric_tree({}, {}, {1}, {1})), x, 3, none);
  EXPECT_EQ(none, (std::vector<int>{0, 0, 0}));
}

}  // namespace

namespace {

TEST(LeafCache, ComputesOnFirstUseAndForgetsOnReset) {
  const ObliviousTree a = make_symmetric_tree({0, 1}, {0, 0}, {1, 2, 3, 4}, {1, 1, 1, 1});
  const ObliviousTree b = make_symmetric_tree({1, 0}, {0, 0}, {4, -2, 3, 1}, {2, 1, 1, 3});
  std::vector<int> features;
  std::vector<double> t0, t2;
  LeafCache cache;
  reset_leaf_cache(cache, 4);
  // Held by value, so it keeps the terms of tree a after the cache is reset and refilled.
  const LeafTerms first = cached_leaf_terms(cache, a, 2, 2);
  catboost_leaf_T0_T2_compact(a, 2, 2, features, t0, t2);
  EXPECT_EQ(first.features, features);
  EXPECT_EQ(first.t0, t0);
  EXPECT_EQ(first.t2, t2);
  // Without a reset the cached entry of tree a is served, even for tree b.
  EXPECT_EQ(cached_leaf_terms(cache, b, 2, 2).t0, t0);
  // Resetting to fewer leaves clears and shortens the flags but keeps at least the four term
  // slots. The flags therefore decide whether a slot is valid, not the presence of old terms.
  reset_leaf_cache(cache, 2);
  EXPECT_EQ(cache.computed, (std::vector<unsigned char>{0, 0}));
  EXPECT_GE(cache.terms.size(), 4u);
  reset_leaf_cache(cache, 4);
  catboost_leaf_T0_T2_compact(b, 2, 2, features, t0, t2);
  EXPECT_EQ(cached_leaf_terms(cache, b, 2, 2).t0, t0);
  // Confirms that the two trees differ at leaf 2; otherwise the comparison above could not tell a
  // recomputed entry from a stale one.
  EXPECT_NE(t0, first.t0);
}

}  // namespace
