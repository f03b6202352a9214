/*
 * Checks build_quantized_routing_plan, which turns a block of doubles and the float split borders
 * of a set of trees into an integer bin per row and used feature and a border position per split.
 * A bin counts the feature's distinct borders that lie below the value, so a row goes right at a
 * split exactly when its bin is greater than the split's position. The early tests pin that rule
 * with small columns, then the 8- or 16-bit storage, both data layouts, empty shapes and the order
 * of the error checks. The last test compares the plan with direct float comparison on random
 * forests. The small helpers at the top build one-feature plans, read bins of either width and
 * capture error texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "catboost/routing_plan.h"

namespace {

using mivra_catboost_core::build_quantized_routing_plan;
using mivra_catboost_core::QuantizedFeatureBins;
using mivra_catboost_core::QuantizedRoutingPlan;
using mivra_catboost_core::TreeRouteSpec;

// Narrowing to float keeps a NaN a NaN, so expected bins can test for missing values after the
// cast.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Bin of row r whichever width the feature uses.
unsigned bin_at(const QuantizedFeatureBins& fb, std::size_t r) {
  // The checked at() throws when the vector the flag selects is empty or too short, so a wrong
  // width flag fails the test instead of reading past the end.
  return fb.uses_u16 ? fb.bins_u16.at(r) : fb.bins_u8.at(r);
}

// Looks only at the vector that uses_u16 selects; that the other one is empty has to be asserted
// separately.
std::size_t bin_count(const QuantizedFeatureBins& fb) {
  return fb.uses_u16 ? fb.bins_u16.size() : fb.bins_u8.size();
}

// One-feature plan over a column of values.
QuantizedRoutingPlan one_feature(const std::vector<double>& values, const std::vector<TreeRouteSpec>& specs,
                                 int nan_flag = 0) {
  // With a single feature, row-major and column-major layouts coincide, so the true passed here
  // does not matter. Specs may name feature 0 only, and the flag list has exactly one entry.
  return build_quantized_routing_plan(values.data(), static_cast<int>(values.size()), 1, true, specs,
                                      {nan_flag});
}

// Message of the runtime_error the call throws, or "" when it does not throw.
template <class F>
std::string thrown_message(F&& call) {
  // Catches std::runtime_error and its subclasses only; another exception type leaves the helper
  // and fails the test. A call that does not throw gives "", which then differs from the expected
  // text.
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The distinct borders in ascending order are 0.25 and 0.5, at positions 0 and 1. The value 0.5 is
// above the first but only equal to the second, so its bin is 1, while 0.75 is above both and gets
// 2. Equality does not count: 0.25 stays in bin 0.
TEST(RoutingPlan, RepeatedBordersShareOnePosition) {
  // Two trees, borders 0.5 and 0.25 then 0.5 on feature 0.
  const std::vector<TreeRouteSpec> specs = {{{0}, {0.5f}}, {{0, 0}, {0.25f, 0.5f}}};
  const QuantizedRoutingPlan plan = one_feature({0.5, 0.75, 0.1, 0.25, 0.3}, specs);
  ASSERT_EQ(plan.feature_bins.size(), 1u);
  const QuantizedFeatureBins& fb = plan.feature_bins[0];
  EXPECT_FALSE(fb.uses_u16);
  EXPECT_TRUE(fb.bins_u16.empty());
  EXPECT_EQ(fb.bins_u8, (std::vector<std::uint8_t>{1, 2, 0, 0, 1}));
  ASSERT_EQ(plan.tree_routes.size(), 2u);
  EXPECT_EQ(plan.tree_routes[0].split_features, (std::vector<int>{0}));
  // Positions index the feature's borders over all trees, not those of one tree: this tree's only
  // border, 0.5, is at 1 because the other tree adds 0.25 below it.
  EXPECT_EQ(plan.tree_routes[0].split_bins, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(plan.tree_routes[1].split_features, (std::vector<int>{0, 0}));
  EXPECT_EQ(plan.tree_routes[1].split_bins, (std::vector<std::uint16_t>{0, 1}));
}

TEST(RoutingPlan, ValuesCompareWithBordersInSinglePrecision) {
  const float border = 0.1f;
  // As a double, 0.1f is about 0.1000000015, so of the values below this is the one that changes
  // side if it is compared with the widened border without first being rounded to float.
  const double just_above_float = std::nextafter(static_cast<double>(border), 1.0);
  const double next_float_up = static_cast<double>(std::nextafter(border, 1.0f));
  const std::vector<double> values = {0.1, 0.1000000001, static_cast<double>(border), just_above_float,
                                      next_float_up, 0.0999999999};
  const QuantizedRoutingPlan plan = one_feature(values, {{{0}, {border}}});
  // A threshold of 0.1 and a value 0.1000000001 round to the same float: the
  // value goes left although it is the greater double. A double one ulp above
  // the border's own value rounds back to it and goes left too; the next float
  // goes right.
  EXPECT_GT(0.1000000001, 0.1);
  EXPECT_GT(just_above_float, static_cast<double>(border));
  EXPECT_EQ(plan.feature_bins[0].bins_u8, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0}));
}

// A missing value takes the lowest bin, 0, when its flag is zero and the highest, the number of
// borders (3 here), when it is nonzero. The flag 7 shows that any nonzero value counts as on, and
// -kNaN that the sign of a NaN has no effect.
TEST(RoutingPlan, MissingValuesFollowTheirFlag) {
  const std::vector<TreeRouteSpec> specs = {{{0, 0, 0}, {-1.0f, 0.0f, 2.5f}}};
  const std::vector<double> values = {kNaN, 1.0, -kNaN};
  const QuantizedRoutingPlan low = one_feature(values, specs, 0);
  const QuantizedRoutingPlan high = one_feature(values, specs, 7);
  EXPECT_EQ(low.feature_bins[0].bins_u8, (std::vector<std::uint8_t>{0, 2, 0}));
  EXPECT_EQ(high.feature_bins[0].bins_u8, (std::vector<std::uint8_t>{3, 2, 3}));
  // Left at every split with the flag off, right at every split with it on.
  for (std::uint16_t pos : low.tree_routes[0].split_bins) {
    EXPECT_FALSE(low.feature_bins[0].bins_u8[0] > pos);
    EXPECT_TRUE(high.feature_bins[0].bins_u8[0] > pos);
  }
}

// The largest float is about 3.4e38, so 1e39 and the largest double must bin like +infinity, above
// both borders. The value 3.0e38 rounds to the upper border itself, is not above it, and stays in
// bin 1.
TEST(RoutingPlan, InfinitiesAndValuesBeyondFloatRange) {
  const std::vector<TreeRouteSpec> specs = {{{0, 0}, {-3.0e38f, 3.0e38f}}};
  const std::vector<double> values = {kInf, -kInf, 1e39, -1e39, 3.0e38, std::numeric_limits<double>::max()};
  const QuantizedRoutingPlan plan = one_feature(values, specs);
  EXPECT_EQ(plan.feature_bins[0].bins_u8, (std::vector<std::uint8_t>{2, 0, 2, 0, 1, 2}));
}

// The three zero borders must merge whatever their sign or order. If -0 and +0 were kept apart,
// 1e-30 would get bin 2 instead of 1 and the routes could hold different positions.
TEST(RoutingPlan, SignedZerosAreOneBorder) {
  const std::vector<TreeRouteSpec> specs = {{{0}, {-0.0f}}, {{0}, {0.0f}}, {{0}, {-0.0f}}};
  const std::vector<double> values = {-0.0, 0.0, 1e-300, 1e-30, -1e-30};
  const QuantizedRoutingPlan plan = one_feature(values, specs);
  // 1e-300 rounds to +0 in float and goes left; 1e-30 is a float above 0.
  EXPECT_EQ(plan.feature_bins[0].bins_u8, (std::vector<std::uint8_t>{0, 0, 0, 1, 0}));
  for (const auto& route : plan.tree_routes) EXPECT_EQ(route.split_bins, (std::vector<std::uint16_t>{0}));
}

// Distinct borders 1, 2, ..., k (exact in float) spread over trees of 6 levels.
std::vector<TreeRouteSpec> integer_borders(int k) {
  // Borders are handed out in descending order, so a plan that skipped sorting would give wrong
  // positions. For k = 8 the trees hold 8 to 3, then 2 and 1; the last split is border 1 for any k
  // of at least 1.
  std::vector<TreeRouteSpec> specs;
  for (int b = k; b >= 1; --b) {
    if (specs.empty() || specs.back().split_features.size() == 6) specs.emplace_back();
    specs.back().split_features.push_back(0);
    specs.back().split_borders.push_back(static_cast<float>(b));
  }
  return specs;
}

// k borders give bins 0 to k, one more than there are borders. So 255 borders still fit 8 bits,
// 256 need 16, and 65535 is the most that 16 bits can hold.
TEST(RoutingPlan, BinWidthFollowsTheNumberOfDistinctBorders) {
  struct Case {
    int k;
    bool u16;
  };
  for (const Case c : {Case{1, false}, Case{255, false}, Case{256, true}, Case{65535, true}}) {
    SCOPED_TRACE(c.k);
    const std::vector<TreeRouteSpec> specs = integer_borders(c.k);
    // Repeats do not count towards the limit.
    std::vector<TreeRouteSpec> with_repeats = specs;
    // With k = 255 the two extra splits bring the total to 257, which would force 16-bit bins if
    // repeats were counted.
    with_repeats.push_back({{0, 0}, {1.0f, static_cast<float>(c.k)}});
    const std::vector<double> values = {0.0, 1.0, 1.5, static_cast<double>(c.k), c.k + 0.5, kInf, kNaN};
    const QuantizedRoutingPlan plan = one_feature(values, with_repeats, 1);
    const QuantizedFeatureBins& fb = plan.feature_bins[0];
    EXPECT_EQ(fb.uses_u16, c.u16);
    EXPECT_EQ(fb.bins_u8.size(), c.u16 ? 0u : values.size());
    EXPECT_EQ(fb.bins_u16.size(), c.u16 ? values.size() : 0u);
    // A value equal to border k is above the k - 1 borders before it, hence k - 1. Anything beyond
    // the last border gets k, as do +infinity and, with the flag at 1, the NaN.
    const std::vector<unsigned> expected = {0, 0, 1, static_cast<unsigned>(c.k - 1), static_cast<unsigned>(c.k),
                                            static_cast<unsigned>(c.k), static_cast<unsigned>(c.k)};
    for (std::size_t r = 0; r < values.size(); ++r) EXPECT_EQ(bin_at(fb, r), expected[r]) << "row " << r;
    // Border b sits at position b - 1.
    for (std::size_t t = 0; t < with_repeats.size(); ++t) {
      for (std::size_t i = 0; i < with_repeats[t].split_borders.size(); ++i) {
        ASSERT_EQ(plan.tree_routes[t].split_bins[i], static_cast<int>(with_repeats[t].split_borders[i]) - 1);
      }
    }
  }
  // One border more than the limit: the top bin would be 65536, which no longer fits 16 bits, so
  // the call has to throw.
  const std::vector<double> values = {1.0};
  EXPECT_EQ(thrown_message([&] { one_feature(values, integer_borders(65536)); }),
            "CatBoost feature has too many distinct split borders.");
}

TEST(RoutingPlan, ColumnAndRowMajorGiveTheSameBins) {
  std::mt19937 gen(11);
  std::normal_distribution<double> normal;
  const int n = 40, p = 4;
  std::vector<double> col(n * p), row(n * p);
  for (int f = 0; f < p; ++f) {
    for (int r = 0; r < n; ++r) {
      // Rows 0, 9, 18, 27 and 36 are missing in all the columns. As the flags alternate between
      // features, both directions for missing values are covered in one plan.
      const double v = (r % 9 == 0) ? kNaN : normal(gen);
      col[f * n + r] = v;
      row[r * p + f] = v;
    }
  }
  const std::vector<TreeRouteSpec> specs = {{{3, 0, 3}, {0.2f, -0.5f, -1.0f}}, {{1}, {0.0f}}};
  const std::vector<int> flags = {0, 1, 0, 1};
  const QuantizedRoutingPlan a = build_quantized_routing_plan(col.data(), n, p, true, specs, flags);
  const QuantizedRoutingPlan b = build_quantized_routing_plan(row.data(), n, p, false, specs, flags);
  ASSERT_EQ(a.feature_bins.size(), static_cast<std::size_t>(p));
  ASSERT_EQ(b.feature_bins.size(), static_cast<std::size_t>(p));
  // Distinct borders of each feature, as the specs above give them.
  const std::vector<std::vector<float>> borders = {{-0.5f}, {0.0f}, {}, {-1.0f, 0.2f}};
  for (int f = 0; f < p; ++f) {
    EXPECT_EQ(a.feature_bins[f].bins_u8, b.feature_bins[f].bins_u8) << "feature " << f;
    // Feature 2 has no split and so no stored bins; indexing its rows below would run past an
    // empty vector.
    if (borders[f].empty()) continue;
    ASSERT_EQ(a.feature_bins[f].bins_u8.size(), static_cast<std::size_t>(n));
    // Each column is binned from its own values.
    for (int r = 0; r < n; ++r) {
      const float v = static_cast<float>(col[f * n + r]);
      unsigned expected = 0;
      // Adds one per border below the value. For a NaN each border adds the same 0 or 1, so the
      // sum is either 0 or the full border count.
      for (float bd : borders[f]) expected += std::isnan(v) ? flags[f] != 0 : v > bd;
      EXPECT_EQ(a.feature_bins[f].bins_u8[r], expected) << "feature " << f << " row " << r;
    }
  }
  EXPECT_TRUE(a.feature_bins[2].bins_u8.empty());
  EXPECT_EQ(a.tree_routes[0].split_bins, b.tree_routes[0].split_bins);
  // Feature 3 has the borders -1.0 and 0.2 in ascending order, so the first level (0.2) gets 1 and
  // the third (-1.0) gets 0. Feature 0 has one border, at 0. Levels keep the order of the spec.
  EXPECT_EQ(a.tree_routes[0].split_bins, (std::vector<std::uint16_t>{1, 0, 0}));
}

TEST(RoutingPlan, UnusedFeaturesAreNeitherReadNorStored) {
  // Column-major block holding only column 1 of three: columns 0 and 2 are
  // never touched (AddressSanitizer would see a read past the block when
  // column 2 were read).
  const int n = 3;
  std::vector<double> only_first_col = {1.0, kNaN, -2.0};
  const std::vector<TreeRouteSpec> specs = {{{0}, {0.0f}}};
  const QuantizedRoutingPlan plan =
      build_quantized_routing_plan(only_first_col.data(), n, 3, true, specs, {0, 0, 0});
  // Only 1.0 is above the border 0; the NaN has flag 0 and joins -2.0 in bin 0.
  EXPECT_EQ(plan.feature_bins[0].bins_u8, (std::vector<std::uint8_t>{1, 0, 0}));
  for (int f : {1, 2}) {
    EXPECT_FALSE(plan.feature_bins[f].uses_u16);
    EXPECT_TRUE(plan.feature_bins[f].bins_u8.empty());
    EXPECT_TRUE(plan.feature_bins[f].bins_u16.empty());
  }
  // Without any split nothing is read at all, not even through a null block.
  const QuantizedRoutingPlan none = build_quantized_routing_plan(nullptr, 5, 3, false, {{{}, {}}}, {0, 0, 0});
  // Unused features keep an empty entry, so feature_bins can be indexed directly by feature
  // number.
  EXPECT_EQ(none.feature_bins.size(), 3u);
  for (const auto& fb : none.feature_bins) EXPECT_EQ(bin_count(fb), 0u);
  EXPECT_EQ(thrown_message([] { build_quantized_routing_plan(nullptr, 5, 1, true, {{{0}, {1.0f}}}, {0}); }),
            "CatBoost routing data is missing.");
}

TEST(RoutingPlan, EmptyShapes) {
  const std::vector<double> x = {1.0, 2.0};
  // No specs: one empty entry per feature, no routes.
  QuantizedRoutingPlan plan = build_quantized_routing_plan(x.data(), 1, 2, true, {}, {0, 0});
  EXPECT_EQ(plan.feature_bins.size(), 2u);
  EXPECT_TRUE(plan.tree_routes.empty());
  // Specs without levels: one empty route each.
  plan = build_quantized_routing_plan(x.data(), 1, 2, true, {{}, {}}, {0, 0});
  ASSERT_EQ(plan.tree_routes.size(), 2u);
  for (const auto& route : plan.tree_routes) {
    EXPECT_TRUE(route.split_features.empty());
    EXPECT_TRUE(route.split_bins.empty());
  }
  // No features.
  plan = build_quantized_routing_plan(nullptr, 4, 0, true, {{}, {}, {}}, {});
  EXPECT_TRUE(plan.feature_bins.empty());
  EXPECT_EQ(plan.tree_routes.size(), 3u);
  // With zero features even index 0 is out of range. The data pointer is null too, but the
  // metadata error is the one reported.
  EXPECT_EQ(thrown_message([] { build_quantized_routing_plan(nullptr, 4, 0, true, {{}, {{0}, {1.0f}}}, {}); }),
            "CatBoost split metadata is invalid.");
  // No rows: used features get empty bins of the width their borders ask for.
  plan = build_quantized_routing_plan(nullptr, 0, 2, false, integer_borders(300), {0, 0});
  // A null block is accepted when there are no rows. The width still follows the 300 borders, so
  // it does not depend on the data.
  EXPECT_TRUE(plan.feature_bins[0].uses_u16);
  EXPECT_EQ(bin_count(plan.feature_bins[0]), 0u);
  // The last split that integer_borders adds is border 1, the smallest, hence position 0.
  EXPECT_EQ(plan.tree_routes.back().split_bins.back(), 0u);
}

// Several cases hold two errors at once, and the message shows which check runs first: negative
// counts, then the number of flags, then route by route the list lengths followed by the feature
// indices and borders. Callers that match on the text depend on this order.
TEST(RoutingPlan, FailuresInCheckOrder) {
  const std::vector<double> x(6, 0.5);
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  const float inf_f = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    int n_rows, n_features;
    std::vector<TreeRouteSpec> specs;
    std::vector<int> flags;
    std::string message;
  };
  const std::string incomplete = "CatBoost missing-value metadata is incomplete.";
  const std::string inconsistent = "CatBoost route metadata is inconsistent.";
  const std::string invalid = "CatBoost split metadata is invalid.";
  const std::string extent = "CatBoost routing data has a negative row or feature count.";
  const std::vector<Case> cases = {
      {"negative rows", -1, 2, {}, {0, 0}, extent},
      {"negative features", 3, -2, {}, {}, extent},
      {"flags too short, before bad specs", 3, 2, {{{0}, {}}}, {0}, incomplete},
      {"flags too long", 3, 2, {}, {0, 0, 0}, incomplete},
      {"lengths differ", 3, 2, {{{0, 1}, {0.5f}}}, {0, 0}, inconsistent},
      {"lengths differ before a bad feature", 3, 2, {{{5}, {}}}, {0, 0}, inconsistent},
      {"feature negative", 3, 2, {{{-1}, {0.5f}}}, {0, 0}, invalid},
      {"feature past the last column", 3, 2, {{{0, 2}, {0.5f, 0.5f}}}, {0, 0}, invalid},
      {"border NaN", 3, 2, {{{0}, {nan_f}}}, {0, 0}, invalid},
      {"border +inf", 3, 2, {{{1}, {inf_f}}}, {0, 0}, invalid},
      {"border -inf", 3, 2, {{{1}, {-inf_f}}}, {0, 0}, invalid},
      {"whole route checked before the next", 3, 2, {{{0, 7}, {0.5f, 0.5f}}, {{0}, {}}}, {0, 0}, invalid},
      {"a later route's lengths", 3, 2, {{{0}, {0.5f}}, {{0}, {}}}, {0, 0}, inconsistent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thrown_message([&] {
                build_quantized_routing_plan(x.data(), c.n_rows, c.n_features, true, c.specs, c.flags);
              }),
              c.message)
        << c.what;
  }
  // Bad metadata in any route is reported before a feature with too many borders.
  std::vector<TreeRouteSpec> specs = integer_borders(65536);
  // The bad route comes last and on another feature, so its error can win only if all routes are
  // validated before feature 0's borders are counted.
  specs.push_back({{1}, {nan_f}});
  EXPECT_EQ(thrown_message([&] { build_quantized_routing_plan(x.data(), 3, 2, true, specs, {0, 0}); }), invalid);
}

// Draws a float border from a small pool (so trees share borders) or at random.
float draw_border(std::mt19937& gen) {
  // Picks 0 to 7 take a pool entry; 8 and 9 draw from a normal with spread 1 or 1000. The pool has
  // both zeros, a value that is inexact in binary, a tiny one and two near the ends of the float
  // range.
  static const float pool[] = {-0.0f, 0.0f, 0.1f, -1.5f, 1e-30f, 3.0e38f, -3.0e38f, 0.5f};
  std::uniform_int_distribution<int> pick(0, 9);
  const int k = pick(gen);
  if (k < 8) return pool[k];
  std::normal_distribution<float> normal(0.0f, k == 8 ? 1.0f : 1000.0f);
  return normal(gen);
}

// A value near some border: the border itself, a double just beside it, the
// next float, or something unrelated.
double draw_value(std::mt19937& gen, const std::vector<float>& used) {
  std::uniform_int_distribution<int> pick(0, 11);
  const int k = pick(gen);
  // The upper bound is guarded because size() - 1 on an empty list would wrap to a huge index. A
  // feature without borders uses b = 0 instead.
  std::uniform_int_distribution<std::size_t> which(0, used.empty() ? 0 : used.size() - 1);
  const double b = used.empty() ? 0.0 : static_cast<double>(used[which(gen)]);
  switch (k) {
    case 0: return b;
    // This neighbour and the one below round back to b as floats, so both must go left at border
    // b. Case 3 moves one whole float up and must go right.
    case 1: return std::nextafter(b, kInf);
    case 2: return std::nextafter(b, -kInf);
    case 3: return static_cast<double>(std::nextafter(static_cast<float>(b), std::numeric_limits<float>::infinity()));
    // The outcome depends on the size of b: near 0.1 floats are about 7e-9 apart and the sum
    // rounds back to the border, while at 0 it becomes a float above it.
    case 4: return b + 1e-9;
    case 5: return kNaN;
    case 6: return (gen() % 2) ? kInf : -kInf;
    case 7: return (gen() % 2) ? 1e39 : -1e39;
    // Picks 8 to 11, a third of the draws, land here.
    default: return std::normal_distribution<double>(0.0, 2.0)(gen);
  }
}

TEST(RoutingPlan, RandomForestsRouteLikeDirectFloatComparison) {
  // The fixed seed makes a failing trial repeatable; the trial number in the messages identifies
  // it.
  std::mt19937 gen(2024);
  for (int trial = 0; trial < 200; ++trial) {
    const int p = 1 + static_cast<int>(gen() % 4);
    // Can be 0, so plans without rows are covered as well.
    const int n = static_cast<int>(gen() % 30);
    const bool column_major = gen() % 2;
    std::vector<int> flags(p);
    // Gives -1, 0 or 1; a negative flag counts as on, as the expected values below test for
    // nonzero.
    for (int& f : flags) f = static_cast<int>(gen() % 3) - 1;
    // Trees of depth 0 to 5; a few features get hundreds of borders so that
    // the 16-bit path is exercised.
    std::vector<TreeRouteSpec> specs(gen() % 6);
    std::vector<std::vector<float>> used(p);
    for (TreeRouteSpec& s : specs) {
      const bool wide = gen() % 8 == 0;
      // A wide tree spreads its 300 borders over p features. With p = 1 they all fall on one
      // feature and pass the 8-bit limit of 255; with p = 4 each gets about 75, which alone stays
      // in 8 bits.
      const int depth = wide ? 300 : static_cast<int>(gen() % 6);
      for (int k = 0; k < depth; ++k) {
        const int f = static_cast<int>(gen() % p);
        const float b = wide ? std::uniform_real_distribution<float>(-10.0f, 10.0f)(gen) : draw_border(gen);
        s.split_features.push_back(f);
        s.split_borders.push_back(b);
        used[f].push_back(b);
      }
    }
    std::vector<double> x(static_cast<std::size_t>(n) * p);
    for (int r = 0; r < n; ++r) {
      for (int f = 0; f < p; ++f) {
        x[column_major ? f * n + r : r * p + f] = draw_value(gen, used[f]);
      }
    }
    const QuantizedRoutingPlan plan = build_quantized_routing_plan(x.data(), n, p, column_major, specs, flags);
    ASSERT_EQ(plan.feature_bins.size(), static_cast<std::size_t>(p));
    ASSERT_EQ(plan.tree_routes.size(), specs.size());
    for (int f = 0; f < p; ++f) {
      const QuantizedFeatureBins& fb = plan.feature_bins[f];
      // Distinct borders counted through an ordered set (-0 and +0 are
      // equivalent under <).
      const std::set<float> distinct(used[f].begin(), used[f].end());
      EXPECT_EQ(fb.uses_u16, distinct.size() > 255);
      EXPECT_EQ(bin_count(fb), distinct.empty() ? 0u : static_cast<std::size_t>(n));
      if (distinct.empty()) continue;
      EXPECT_EQ(fb.uses_u16 ? fb.bins_u8.size() : fb.bins_u16.size(), 0u);
      for (int r = 0; r < n; ++r) {
        const float v = static_cast<float>(x[column_major ? f * n + r : r * p + f]);
        std::size_t below = 0;
        // This count over the set is the definition of a bin, worked out without any sorting or
        // searching by position. A NaN counts all borders or none, by its flag.
        for (float b : distinct) below += std::isnan(v) ? (flags[f] != 0) : (b < v);
        ASSERT_EQ(bin_at(fb, r), below) << "trial " << trial << " feature " << f << " row " << r;
      }
    }
    for (std::size_t t = 0; t < specs.size(); ++t) {
      const auto& route = plan.tree_routes[t];
      ASSERT_EQ(route.split_features, specs[t].split_features);
      ASSERT_EQ(route.split_bins.size(), specs[t].split_borders.size());
      for (std::size_t k = 0; k < route.split_bins.size(); ++k) {
        const int f = route.split_features[k];
        const float border = specs[t].split_borders[k];
        for (int r = 0; r < n; ++r) {
          const float v = static_cast<float>(x[column_major ? f * n + r : r * p + f]);
          // The property the plan exists for: comparing the two integers must give the same side
          // as comparing the floats, for each row at each level of each tree, whichever width the
          // feature uses.
          const bool right = bin_at(plan.feature_bins[f], r) > route.split_bins[k];
          const bool expected = std::isnan(v) ? flags[f] != 0 : v > border;
          ASSERT_EQ(right, expected) << "trial " << trial << " tree " << t << " level " << k << " row " << r;
        }
      }
    }
  }
}

}  // namespace
