/*
 * Runs the CatBoost decompositions over a model list and returns R objects. In each routine a tree
 * is read, then checked against the column count of x, and reaches the numeric core only after
 * that check. Two routines process trees one at a time into running totals; the fast one collects
 * the whole forest first. Both R-squared routines end in finish_r2, which turns loss sums into
 * shares.
 */
#include "entry/catboost_routines.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "catboost/catboost_core.h"
#include "catboost/fast_r2.h"
#include "catboost/leaf_cache.h"
#include "catboost/oblivious_tree_reader.h"
#include "catboost/r2_leaf_cached.h"
#include "catboost/r2_totals.h"
#include "catboost/t0_matrix.h"
#include "common/fail.h"
#include "entry/catboost_result_list.h"

Eigen::MatrixXd catboost_t0_grouped_fast(const Eigen::MatrixXd& x, const Rcpp::List& model) {
  const int n_features = static_cast<int>(x.cols());
  Eigen::MatrixXd result = Eigen::MatrixXd::Zero(x.rows(), x.cols());
  std::vector<int> leaf_of_row;
  // leaf_of_row and cache live outside the loop, so their storage can be reused from tree to tree.
  LeafCache cache;
  for (R_xlen_t t = 0; t < model.size(); ++t) {
    const ObliviousTree tree = oblivious_tree_of_model(model, t);
    check_oblivious_tree_reads(
        tree, n_features,
        "Fast CatBoost T0 currently supports regression with symmetric numeric trees.");
    add_tree_t0(tree, x, result, leaf_of_row, cache);
  }
  return result;
}

Rcpp::List catboost_mivra_r2_leaf_cached_nogroup(const Eigen::MatrixXd& x,
                                                 const Eigen::VectorXd& y,
                                                 const Rcpp::List& model, double base_value) {
  const int n_rows = static_cast<int>(x.rows());
  const int n_features = static_cast<int>(x.cols());
  if (y.size() < n_rows) mivra::fail("y must have one value per row of x.");
  // One running prediction per row, shared by all the trees, so the trees must be replayed in
  // model order.
  std::vector<double> pred(static_cast<std::size_t>(n_rows), base_value);
  std::vector<double> loss_sum(static_cast<std::size_t>(n_features), 0.0);
  std::vector<int> leaf_of_row;
  LeafCache cache;
  for (R_xlen_t t = 0; t < model.size(); ++t) {
    const ObliviousTree tree = oblivious_tree_of_model(model, t);
    check_oblivious_tree_reads(
        tree, n_features, "Leaf-cached CatBoost MIVRA baseline supports symmetric numeric trees only.");
    add_tree_r2_leaf_cached(tree, x, y.data(), pred, loss_sum, leaf_of_row, cache);
  }
  return catboost_r2_result_list(
      finish_r2(std::move(loss_sum), n_rows, y.data(), static_cast<std::size_t>(y.size())));
}

Rcpp::List catboost_mivra_r2_fast(const Rcpp::NumericMatrix& x, const Rcpp::NumericVector& y,
                                  const Rcpp::List& model, double base_value, bool with_sd) {
  const int n_rows = x.nrow();
  const int n_features = x.ncol();
  if (n_rows < 1) mivra::fail("x must contain at least one row.");
  if (y.size() != n_rows) mivra::fail("y must have one value per row of x.");
  // fast_r2_sums takes the forest as a whole, so a bad last tree fails here before any row is
  // summed.
  std::vector<ObliviousTree> trees;
  trees.reserve(static_cast<std::size_t>(model.size()));
  for (R_xlen_t t = 0; t < model.size(); ++t) {
    trees.push_back(oblivious_tree_of_model(model, t));
    check_oblivious_tree_fully(trees.back(), n_features);
  }
  const FastR2State sums =
      fast_r2_sums(x.begin(), y.begin(), n_rows, n_features, trees, base_value, with_sd);
  const CatboostR2Result result = finish_r2(sums.loss_sum, n_rows, y.begin(), y.size());
  Rcpp::List out = catboost_r2_result_list(result);
  if (!with_sd) {
    append_r2_spread(out, nullptr);
  } else {
    // The spread needs the finished loss sums and SST, so it comes after finish_r2; sums.loss_sum
    // is therefore passed there without being moved.
    const R2Spread spread = r2_spread(sums.per_row, n_rows, result.loss_sum, result.sst);
    append_r2_spread(out, &spread);
  }
  return out;
}
