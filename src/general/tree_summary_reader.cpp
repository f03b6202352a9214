/*
 * Turns the R list into a TreeSummary that owns its data and no longer depends on R's vectors.
 * Required keys are fetched by name, so a missing one raises an error, while the two optional keys
 * are located first and get a default when absent.
 */
#include "general/tree_summary_reader.h"

#include <cstring>

namespace {

Eigen::VectorXi copy_ints(const Rcpp::IntegerVector& v) {
  Eigen::VectorXi out(v.size());
  for (R_xlen_t i = 0; i < v.size(); ++i) out[i] = v[i];
  return out;
}

Eigen::VectorXd copy_doubles(const Rcpp::NumericVector& v) {
  Eigen::VectorXd out(v.size());
  for (R_xlen_t i = 0; i < v.size(); ++i) out[i] = v[i];
  return out;
}

// Position of an exact, case-sensitive name in the list, or -1.
R_xlen_t find_name(const Rcpp::List& tree, const char* name) {
  // A list without names has a NULL attribute here, which counts as the name not being found.
  SEXP names = Rf_getAttrib(tree, R_NamesSymbol);
  if (Rf_isNull(names)) return -1;
  for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return i;
  }
  return -1;
}

}  // namespace

TreeSummary list_to_tree_summary(const Rcpp::List& tree) {
  TreeSummary s;
  // Fetched in this order so that the first missing key is the one reported.
  Rcpp::IntegerVector children_left = tree["children_left"];
  Rcpp::IntegerVector children_right = tree["children_right"];
  Rcpp::IntegerVector feature = tree["feature"];
  Rcpp::IntegerVector feature_uniq = tree["feature_uniq"];
  Rcpp::NumericVector threshold = tree["threshold"];
  Rcpp::NumericVector sample_weight = tree["sample_weight"];
  Rcpp::NumericVector init_prediction = tree["init_prediction"];
  // Copying starts only after all seven required arrays have been fetched and converted.
  s.children_left = copy_ints(children_left);
  s.children_right = copy_ints(children_right);
  s.feature = copy_ints(feature);
  s.feature_uniq = copy_ints(feature_uniq);
  s.threshold = copy_doubles(threshold);
  s.sample_weight = copy_doubles(sample_weight);
  s.init_prediction = copy_doubles(init_prediction);

  const R_xlen_t at_default_left = find_name(tree, "default_left");
  if (at_default_left >= 0) {
    Rcpp::LogicalVector dl = Rcpp::as<Rcpp::LogicalVector>(tree[at_default_left]);
    s.default_left.resize(dl.size());
    for (R_xlen_t i = 0; i < dl.size(); ++i) {
      // NA_LOGICAL is a non-zero integer, so without its own test an NA would be read as true and
      // send NaN values left.
      s.default_left[i] = (dl[i] != NA_LOGICAL && dl[i] != 0) ? 1 : 0;
    }
  } else {
    // Sized like children_left, so the default passes the later length check whenever
    // children_left does.
    s.default_left = Eigen::VectorXi::Zero(s.children_left.size());
  }

  const R_xlen_t at_xgboost_split = find_name(tree, "xgboost_split");
  // The position test must come first: it keeps the lookup from running with index -1.
  s.xgboost_split = at_xgboost_split >= 0 && Rcpp::as<bool>(tree[at_xgboost_split]);

  s.max_depth = Rcpp::as<int>(tree["max_depth"]);
  s.node_count = Rcpp::as<int>(tree["node_count"]);
  return s;
}
