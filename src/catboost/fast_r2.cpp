/*
 * Replays a forest tree by tree, splitting the change in squared error among the features. The
 * thresholds of all trees first go into one routing plan; each tree then turns binned rows into
 * leaf indices, block by block, and gathers a row count and residual sum per leaf. Those two
 * numbers, combined with the leaf's T0 and T2, update the feature totals. The predictions in the
 * state link the trees: each tree sees the residuals left by the ones before it, so trees must be
 * added in model order. The scratch only carries data between the steps of one tree.
 */
#include "catboost/fast_r2.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "catboost/block_routing.h"
#include "catboost/leaf_terms.h"
#include "common/fail.h"

using mivra_catboost_core::QuantizedFeatureBins;
using mivra_catboost_core::QuantizedTreeRoute;
using mivra_catboost_core::TreeRouteSpec;

// Thresholds and data are rounded to float by IEEE conversion, so a finite
// double far beyond the float range (1e39) becomes an infinity, which the
// plan refuses.
static_assert(std::numeric_limits<float>::is_iec559, "IEEE single precision is required");

namespace {

// Counts, residual sums and (with_sd) each row's leaf and residual for the
// rows of one block starting at `first`; moves their predictions.
template <bool kRemember, class Leaf>
void accumulate_block(const Leaf* leaf, int first, int n_block, const double* y,
                      const double* leaf_value, FastR2State& state, FastR2Scratch& scratch) {
  // Distinct arrays: the prediction stays in a register across the updates.
  double* __restrict pred = state.pred.data() + first;
  const double* __restrict yb = y + first;
  int* __restrict count = scratch.leaf_count.data();
  double* __restrict residual_sum = scratch.leaf_residual.data();
  for (int i = 0; i < n_block; ++i) {
    const int c = leaf[i];
    // The prediction is read before this tree moves it, so the residual is the one the tree was
    // faced with. Updating pred first would change every share.
    const double p = pred[i];
    const double r = yb[i] - p;
    ++count[c];
    residual_sum[c] += r;
    // A template constant, so the loop without per-row shares carries no test and never touches
    // the per-row arrays, which are not sized in that case.
    if (kRemember) {
      scratch.row_leaf[first + i] = c;
      scratch.row_residual[first + i] = r;
    }
    pred[i] = p + leaf_value[c];
  }
}

// Routes the rows block by block into `block_leaf` and accumulates them.
template <class Leaf>
void route_and_accumulate(const QuantizedTreeRoute& route,
                          const std::vector<QuantizedFeatureBins>& feature_bins, const double* y,
                          const double* leaf_value, std::vector<Leaf>& block_leaf,
                          FastR2State& state, FastR2Scratch& scratch) {
  const int n_rows = static_cast<int>(state.pred.size());
  block_leaf.resize(static_cast<std::size_t>(std::min(n_rows, kRoutingBlockRows)));
  Leaf* leaf = block_leaf.data();
  for (int first = 0; first < n_rows; first += kRoutingBlockRows) {
    // The last block may be shorter: 10,000 rows give blocks of 4096, 4096 and 1808.
    const int n_block = std::min(kRoutingBlockRows, n_rows - first);
    route_block(feature_bins, route, first, n_block, leaf);
    if (state.with_sd) {
      accumulate_block<true>(leaf, first, n_block, y, leaf_value, state, scratch);
    } else {
      accumulate_block<false>(leaf, first, n_block, y, leaf_value, state, scratch);
    }
  }
}

// Each reached leaf's shares, from its row count and residual sum.
void add_leaf_shares(const ObliviousTree& tree, int n_features, FastR2State& state,
                     FastR2Scratch& scratch) {
  const std::size_t n_leaves = scratch.leaf_count.size();
  for (std::size_t c = 0; c < n_leaves; ++c) {
    const int count = scratch.leaf_count[c];
    // Unreached leaves add nothing, so their terms are not computed. Their entries may still hold
    // an earlier tree's terms and must not be read.
    if (count == 0) continue;
    compute_leaf_entry(scratch.terms, tree, static_cast<int>(c), n_features);
    const LeafTerms& terms = scratch.terms.terms[c];
    const double rows = count;
    const double residual_sum = scratch.leaf_residual[c];
    for (std::size_t j = 0; j < terms.features.size(); ++j) {
      const double a = terms.t0[j] + terms.t0[j];
      const double t2 = terms.t2[j];
      if (t2 == 0.0 && a == 0.0) continue;  // NaN is not 0 and is added
      double& sum = state.loss_sum[terms.features[j]];
      // Three rows with residual sum 1.5, T0 = 0.2 and T2 = 0.1 give a = 0.4 and add 0.1 * 3 - 0.4
      // * 1.5 = -0.3, the same as summing T2 - 2 r T0 over the rows.
      sum = sum + (t2 * rows - a * residual_sum);
    }
  }
}

// Each row's shares into its row of the per-row matrix.
void add_row_shares(int n_rows, FastR2State& state, const FastR2Scratch& scratch) {
  const std::size_t n = static_cast<std::size_t>(n_rows);
  double* per_row = state.per_row.data();
  for (std::size_t i = 0; i < n; ++i) {
    // A row's leaf has a count of at least 1, so add_leaf_shares has already filled this entry for
    // the current tree. Running this step first would read stale or empty terms.
    const LeafTerms& terms = scratch.terms.terms[scratch.row_leaf[i]];
    const double r = scratch.row_residual[i];
    for (std::size_t j = 0; j < terms.features.size(); ++j) {
      const double a = terms.t0[j] + terms.t0[j];
      // Feature f of row i sits at f * n + i. The product is formed in size_t because it can pass
      // the int range.
      per_row[static_cast<std::size_t>(terms.features[j]) * n + i] += terms.t2[j] - a * r;
    }
  }
}

}  // namespace

TreeRouteSpec route_spec_of_tree(const ObliviousTree& tree) {
  const LevelSplits splits = level_splits(tree);
  TreeRouteSpec route_spec;
  route_spec.split_features = splits.feature;
  route_spec.split_borders.reserve(splits.threshold.size());
  // Level order is kept, as route_block gives the first split the most significant bit of the leaf
  // index.
  for (const double t : splits.threshold) route_spec.split_borders.push_back(static_cast<float>(t));
  return route_spec;
}

FastR2State start_fast_r2(int n_rows, int n_features, double base_value, bool with_sd) {
  FastR2State state;
  state.with_sd = with_sd;
  state.pred.assign(static_cast<std::size_t>(n_rows), base_value);
  state.loss_sum.assign(static_cast<std::size_t>(n_features), 0.0);
  if (with_sd) {
    // Widened before multiplying: 100,000 rows by 50,000 features is 5e9 cells, more than an int
    // holds.
    state.per_row.assign(static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_features),
                         0.0);
  }
  return state;
}

void add_tree_fast_r2(const ObliviousTree& tree, const QuantizedTreeRoute& route,
                      const std::vector<QuantizedFeatureBins>& feature_bins, const double* y,
                      FastR2State& state, FastR2Scratch& scratch) {
  const int n_rows = static_cast<int>(state.pred.size());
  const int n_features = static_cast<int>(state.loss_sum.size());
  const int depth = tree.max_depth;
  // Tested before state or scratch is changed. The depth limit keeps the shift below and the int
  // leaf indices in range, and a route of another length would give indices that do not fit the
  // leaf arrays.
  if (depth < 0 || depth > 29 || static_cast<int>(route.split_features.size()) != depth ||
      !route_fits_plan(feature_bins, route, n_rows)) {
    mivra::fail("CatBoost route does not match its tree.");
  }
  const std::size_t n_leaves = std::size_t{1} << depth;
  // assign, not resize: counts and sums left from the previous tree must be cleared.
  scratch.leaf_count.assign(n_leaves, 0);
  scratch.leaf_residual.assign(n_leaves, 0.0);
  if (state.with_sd) {
    scratch.row_leaf.resize(static_cast<std::size_t>(n_rows));
    scratch.row_residual.resize(static_cast<std::size_t>(n_rows));
  }
  // Leaves follow the 2^D - 1 internal nodes, so at depth 6 the output of leaf 0 is value[63].
  const double* leaf_value = tree.value.data() + (n_leaves - 1);
  // Depth 8 has 256 leaves, so the largest index, 255, still fits in a byte; depth 9 needs the int
  // buffer.
  if (depth <= 8) {
    route_and_accumulate(route, feature_bins, y, leaf_value, scratch.block_leaf8, state, scratch);
  } else {
    route_and_accumulate(route, feature_bins, y, leaf_value, scratch.block_leaf, state, scratch);
  }
  // Makes room for an entry per leaf before add_leaf_shares writes to them; the per-row step then
  // reuses those entries.
  reset_leaf_cache(scratch.terms, n_leaves);
  add_leaf_shares(tree, n_features, state, scratch);
  if (state.with_sd) add_row_shares(n_rows, state, scratch);
}

FastR2State fast_r2_sums(const double* x, const double* y, int n_rows, int n_features,
                         const std::vector<ObliviousTree>& trees, double base_value,
                         bool with_sd) {
  std::vector<TreeRouteSpec> specs;
  specs.reserve(trees.size());
  for (const ObliviousTree& tree : trees) specs.push_back(route_spec_of_tree(tree));
  // Routes are matched to trees by position below, so the specs must stay in the order of the
  // trees, including trees of depth 0.
  const mivra_catboost_core::QuantizedRoutingPlan plan = mivra_catboost_core::build_quantized_routing_plan(
      x, n_rows, n_features, true, specs, std::vector<int>(static_cast<std::size_t>(n_features), 0));
  FastR2State state = start_fast_r2(n_rows, n_features, base_value, with_sd);
  FastR2Scratch scratch;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    add_tree_fast_r2(trees[t], plan.tree_routes[t], plan.feature_bins, y, state, scratch);
  }
  return state;
}
