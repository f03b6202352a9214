/*
 * Computes feature attributions by descending the whole tree once per row, following both branches
 * of each split. treeshap_rows validates the tree, sizes the path slots from its depth and reuses
 * them for each row. treeshap_recurse carries the path down, one slot per level, and adds to phi
 * when it meets a leaf. The two public entry points differ only in the split rule they hand on.
 */
#include "treeshap/treeshap.h"

#include <algorithm>
#include <cmath>

#include "common/fail.h"
#include "common/interrupt.h"
#include "general/split_rule.h"
#include "treeshap/tree_check.h"

// Lays the slots end to end in one array. For max_depth = 3 and p = 2 the slots hold 1, 2, 3 and 3
// elements, so the offsets are 0, 1, 3 and 6 and the total is 9. The bound by p holds only because
// the walk removes a repeated feature before it descends.
PathSlots make_path_slots(int max_depth, Eigen::Index p) {
  PathSlots slots;
  slots.offset.resize(static_cast<std::size_t>(max_depth) + 1);
  slots.length.assign(static_cast<std::size_t>(max_depth) + 1, 0);
  std::size_t total = 0;
  for (int k = 0; k <= max_depth; ++k) {
    slots.offset[k] = total;
    total += static_cast<std::size_t>(std::min<Eigen::Index>(k, p) + 1);
  }
  slots.elements.resize(total);
  return slots;
}

namespace {

bool finite_non_negative(double c) { return std::isfinite(c) && c >= 0.0; }

}  // namespace

// Expects a tree that passed check_treeshap_tree, slots made for its depth, and phi with one entry
// per feature, cleared by the caller. Each call writes only to its own slot and those below it.
void treeshap_recurse(int node, const Eigen::VectorXd& x_row, const Eigen::VectorXi& children_left,
                      const Eigen::VectorXi& children_right, const Eigen::VectorXi& feature,
                      const Eigen::VectorXd& threshold, const Eigen::VectorXd& value,
                      const Eigen::VectorXd& cover, PathSlots& path, int level, double zero_fraction,
                      double one_fraction, int feature_index, Eigen::VectorXd& phi,
                      const TreeshapSplitRule& rule) {
  // Nothing flows into this subtree; its element would make unwinding divide 0 by 0.
  if (zero_fraction == 0.0 && one_fraction == 0.0) return;
  // A deep tree takes minutes per row (every leaf unwinds its whole path for
  // each of its elements): the walk stops here on a user interrupt.
  mivra::poll_interrupt();

  // The element array is not resized during the walk, so this pointer stays valid across the
  // recursive calls.
  PathElement* own = path.elements.data() + path.offset[level];
  int length = 0;
  if (level > 0) {
    const PathElement* parent = path.elements.data() + path.offset[level - 1];
    // This is the parent's length after it removed a repeated feature, not the length it had on
    // entry.
    length = path.length[level - 1];
    std::copy(parent, parent + length, own);
  }
  extend_path(own, length, zero_fraction, one_fraction, feature_index);
  ++length;

  const int left = children_left(node);
  if (left < 0) {
    // The root element (0) stands for no feature and is never credited.
    for (int e = 1; e < length; ++e) {
      mivra::poll_interrupt();  // each unwinding costs the length of the path
      const double w = unwound_path_sum(own, length, e);
      // With child covers 3 and 1, leaf values 10 and 2, and a sample going left, w is 1 at both
      // leaves. They add (1 - 0.75) * 10 = 2.5 and (0 - 0.25) * 2 = -0.5. The total of 2 is the
      // prediction 10 minus the cover-weighted mean 8.
      phi(own[e].feature_index) += w * (own[e].one_fraction - own[e].zero_fraction) * value(node);
    }
    return;
  }

  const int right = children_right(node);
  const int split = feature(node);
  // Without default_left the xgboost_split flag is not looked at.
  const bool goes_left = rule.default_left != nullptr
                             ? split_goes_left(x_row(split), threshold(node), (*rule.default_left)(node),
                                               rule.xgboost_split)
                             : threshold(node) >= x_row(split);  // false when either is NaN
  const int hot = goes_left ? left : right;
  const int cold = goes_left ? right : left;

  const double cover_left = cover(left), cover_right = cover(right);
  const double cover_sum = cover_left + cover_right;
  // Covers are tested here rather than up front, so only splits the walk reaches can fail. The sum
  // needs its own test because two finite covers can overflow to infinity.
  if (!finite_non_negative(cover_left) || !finite_non_negative(cover_right) || !std::isfinite(cover_sum) ||
      !(cover_sum > 0.0)) {
    mivra::fail("compute_treeshap: child covers at node %d must be finite, non-negative, and have a positive sum",
                node);
  }

  // A feature split on again: its earlier element leaves the path and its
  // fractions carry over into the new one.
  double zero_in = 1.0, one_in = 1.0;
  // The root cannot match, since its index is -1 and a split feature is at least 0. One match is
  // enough, because every repeat is merged this way and a feature occurs at most once.
  for (int k = 0; k < length; ++k) {
    if (own[k].feature_index == split) {
      zero_in = own[k].zero_fraction;
      one_in = own[k].one_fraction;
      unwind_path(own, length, k);
      --length;
      break;
    }
  }
  // Must be stored before the descent, since both children read it to know how much of this slot
  // to copy.
  path.length[level] = length;

  // A feature first passed with share 0.5 and now with 0.4 enters as 0.2. one_in is 0 here if an
  // earlier split on the same feature already sent the sample elsewhere.
  treeshap_recurse(hot, x_row, children_left, children_right, feature, threshold, value, cover, path, level + 1,
                   zero_in * cover(hot) / cover_sum, one_in, split, phi, rule);
  // The hot subtree wrote only to deeper slots, so this path is still intact for the second child.
  treeshap_recurse(cold, x_row, children_left, children_right, feature, threshold, value, cover, path,
                   level + 1, zero_in * cover(cold) / cover_sum, 0.0, split, phi, rule);
}

namespace {

Eigen::MatrixXd treeshap_rows(const Eigen::MatrixXd& x, const Eigen::VectorXi& children_left,
                              const Eigen::VectorXi& children_right, const Eigen::VectorXi& feature,
                              const Eigen::VectorXd& threshold, const Eigen::VectorXd& value,
                              const Eigen::VectorXd& cover, const TreeshapSplitRule& rule) {
  const int n = static_cast<int>(x.rows());
  const int p = static_cast<int>(x.cols());
  // Runs before the row loop, so a bad tree is refused even when x has no rows.
  const int max_depth = check_treeshap_tree(children_left, children_right, feature, threshold, value, cover, p);
  if (rule.default_left != nullptr && rule.default_left->size() != children_left.size()) {
    mivra::fail("compute_treeshap_rule: default_left must have one entry per node (%d), not %d",
                static_cast<int>(children_left.size()), static_cast<int>(rule.default_left->size()));
  }

  PathSlots path = make_path_slots(max_depth, p);
  Eigen::MatrixXd result(n, p);
  Eigen::VectorXd x_row(p);
  Eigen::VectorXd phi(p);
  for (int i = 0; i < n; ++i) {
    x_row = x.row(i).transpose();
    // The leaves add to phi, so values of the previous row would otherwise leak into this one.
    phi.setZero();
    // The root enters with both fractions 1 and feature -1, and level 0 has no parent slot to
    // copy.
    treeshap_recurse(0, x_row, children_left, children_right, feature, threshold, value, cover, path, 0, 1.0,
                     1.0, -1, phi, rule);
    result.row(i) = phi.transpose();
  }
  return result;
}

}  // namespace

Eigen::MatrixXd compute_treeshap(const Eigen::MatrixXd& x, const Eigen::VectorXi& children_left,
                                 const Eigen::VectorXi& children_right, const Eigen::VectorXi& feature,
                                 const Eigen::VectorXd& threshold, const Eigen::VectorXd& value,
                                 const Eigen::VectorXd& cover) {
  return treeshap_rows(x, children_left, children_right, feature, threshold, value, cover, TreeshapSplitRule{});
}

Eigen::MatrixXd compute_treeshap_rule(const Eigen::MatrixXd& x, const Eigen::VectorXi& children_left,
                                      const Eigen::VectorXi& children_right, const Eigen::VectorXi& feature,
                                      const Eigen::VectorXd& threshold, const Eigen::VectorXd& value,
                                      const Eigen::VectorXd& cover, const Eigen::VectorXi& default_left,
                                      bool xgboost_split) {
  // The rule holds only a pointer to default_left, which outlives this call.
  return treeshap_rows(x, children_left, children_right, feature, threshold, value, cover,
                       TreeshapSplitRule{&default_left, xgboost_split});
}
