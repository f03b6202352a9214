#include "ensemble/row_routing.h"

#include <algorithm>

#include "ensemble/split_rule.h"

namespace mivra_ensemble {

// Block positions of the block's rows sorted by the leaf of the tree they
// reach (leaves in pre-order), so that a group's rows share long parts of
// their paths. count and leaf: scratch, reused.
void leaf_order(const PreparedTree& tree, const Input& in, const Block& block, std::vector<std::int64_t>& order,
                std::vector<std::int64_t>& count, std::vector<std::int64_t>& leaf) {
  count.assign(static_cast<std::size_t>(tree.size) + 1, 0);
  order.resize(static_cast<std::size_t>(block.rows));
  // First the rows' leaves (kept in order), then a counting sort of them.
  for (std::int64_t b = 0; b < block.rows; ++b) {
    const std::int64_t i = block.first + b;
    const int u = leaf_of_row(tree, in, i);
    order[b] = u;
    ++count[u + 1];
  }
  for (int u = 0; u < tree.size; ++u) count[u + 1] += count[u];
  leaf.assign(order.begin(), order.end());
  for (std::int64_t b = 0; b < block.rows; ++b) order[count[leaf[b]]++] = b;
}

namespace {

// Sets bit `shift` of leaf[l] when lane l's value goes right at a split
// whose rule is goes_left and where missing values go right when nan_right
// is 1. Branch-free over the lanes, so that the compiler can vectorize it.
template <class GoesLeft>
void route_level(const double* value, int nan_right, int shift, GoesLeft goes_left, int* leaf) {
  for (int l = 0; l < kLanes; ++l) {
    const double v = value[l];
    const int right = v != v ? nan_right : static_cast<int>(!goes_left(v));
    leaf[l] |= right << shift;
  }
}

}  // namespace

// Leaf index of each of the group's rows in an oblivious tree: bit D - 1 - k
// is set when the row goes right at level k (as node_goes_left() routes).
// position[k] >= 0: level k's border position among the bins of its feature.
void oblivious_leaves(const PreparedTree& tree, const Input& in, const Block& block, const int* position,
                      const std::int64_t* row, int* leaf) {
  const ObliviousLevels& levels = tree.levels;
  const int depth = levels.depth;
  // The lanes' rows follow each other but in the last group of the data.
  const bool contiguous = row[kLanes - 1] == row[0] + kLanes - 1;
  double value[kLanes];
  std::uint8_t value_bin[kLanes];
  for (int l = 0; l < kLanes; ++l) leaf[l] = 0;
  for (int k = 0; k < depth; ++k) {
    const int u = levels.node[k];
    const int f = tree.feature[u];
    const int shift = depth - 1 - k;
    if (position && position[k] >= 0) {
      // Row i's bin is bins[column + i]; the offset is formed in integers,
      // as column alone may lie before the start of the array.
      const std::uint8_t* bins = block.bins.data();
      const std::int64_t column = block.bin_col[f] - block.first;
      const std::uint8_t* at = bins + (column + row[0]);
      if (!contiguous) {
        for (int l = 0; l < kLanes; ++l) value_bin[l] = bins[column + row[l]];
        at = value_bin;
      }
      const int pos = position[k];
      for (int l = 0; l < kLanes; ++l) leaf[l] |= static_cast<int>(at[l] > pos) << shift;
      continue;
    }
    const int nan_right = tree.default_left[u] ? 0 : 1;
    const double border = tree.threshold[u];
    const double* column = in.x + in.n * static_cast<std::int64_t>(in.cols[f]);
    const double* at = column + row[0];
    if (!contiguous) {
      for (int l = 0; l < kLanes; ++l) value[l] = column[row[l]];
      at = value;
    }
    switch (in.rule) {
      case SplitRule::float_le:
        route_level(at, nan_right, shift, [=](double v) { return below_threshold<SplitRule::float_le>(v, border); },
                    leaf);
        break;
      case SplitRule::float_lt:
        route_level(at, nan_right, shift, [=](double v) { return below_threshold<SplitRule::float_lt>(v, border); },
                    leaf);
        break;
      case SplitRule::le:
      default:
        route_level(at, nan_right, shift, [=](double v) { return below_threshold<SplitRule::le>(v, border); }, leaf);
        break;
    }
  }
}

// Predictions of the group's rows that start at row start of the block,
// added to out tree by tree in order, as accumulate_group() adds them.
void predict_group(const std::vector<PreparedTree>& trees, const std::vector<double>& scale, const Input& in,
                   const Block& block, std::int64_t start, double* out, const int* tree_class) {
  const std::int64_t end = std::min(block.rows, start + kLanes);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const PreparedTree& tree = trees[t];
    double* output = tree_class ? out + in.n * tree_class[t] : out;
    for (std::int64_t b = start; b < end; ++b) {
      const std::int64_t i = block.first + b;
      output[i] += scale[t] * tree.value[leaf_of_row(tree, in, i)];
    }
  }
}

}  // namespace mivra_ensemble
