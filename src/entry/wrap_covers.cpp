// Covers of the trees of a forest counted on its training rows: x is a double
// matrix read in place, each tree a list of node arrays, and the weights NULL
// or one double vector per tree (the in-bag counts of the rows).
#include <Rcpp.h>

#include "common/fail.h"
#include "ensemble/covers.h"
#include "ensemble/ensemble_reader.h"
#include "entry/routines.h"

namespace {

// A node array of the tree as a vector of R type `type`, with `n` entries
// (n < 0: any length, which is returned).
SEXP node_array(SEXP tree, const char* name, int type, R_xlen_t n, int t) {
  const Rcpp::List list(tree);
  if (!list.containsElementNamed(name)) mivra::fail("Tree %d lacks `%s`.", t, name);
  SEXP v = list[name];
  if (TYPEOF(v) != type) mivra::fail("Tree %d: `%s` must be %s.", t, name, type == REALSXP ? "double" : "integer");
  if (n >= 0 && Rf_xlength(v) != n) mivra::fail("Tree %d: the node arrays must have the same length.", t);
  return v;
}

}  // namespace

extern "C" SEXP _mivra_forest_covers(SEXP x, SEXP trees, SEXP weights) {
  BEGIN_RCPP
  Rcpp::RObject result;
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) throw std::invalid_argument("`x` must be a double matrix.");
  if (TYPEOF(trees) != VECSXP) throw std::invalid_argument("`trees` must be a list of trees.");
  const R_xlen_t n_trees = Rf_xlength(trees);
  const bool weighted = !Rf_isNull(weights);
  if (weighted && (TYPEOF(weights) != VECSXP || Rf_xlength(weights) != n_trees)) {
    throw std::invalid_argument("`weights` must be NULL or a list with one vector per tree.");
  }
  const std::int64_t n = Rf_nrows(x);
  const int p = Rf_ncols(x);
  Rcpp::List out(n_trees);
  for (R_xlen_t k = 0; k < n_trees; ++k) {
    const int t = static_cast<int>(k + 1);
    SEXP tree = VECTOR_ELT(trees, k);
    if (TYPEOF(tree) != VECSXP) mivra::fail("Tree %d must be a list of node arrays.", t);
    SEXP left = node_array(tree, "children_left", INTSXP, -1, t);
    const R_xlen_t m = Rf_xlength(left);
    mivra_ensemble::RoutingTree rt;
    rt.children_left = INTEGER(left);
    rt.children_right = INTEGER(node_array(tree, "children_right", INTSXP, m, t));
    rt.feature = INTEGER(node_array(tree, "feature", INTSXP, m, t));
    rt.threshold = REAL(node_array(tree, "threshold", REALSXP, m, t));
    const Rcpp::List list(tree);
    if (list.containsElementNamed("default_left")) {
      SEXP dl = list["default_left"];
      if (TYPEOF(dl) != LGLSXP || Rf_xlength(dl) != m) mivra::fail("Tree %d: `default_left` must be logical.", t);
      rt.default_left = LOGICAL(dl);  // NA (INT_MIN) is nonzero: left
    }
    std::vector<std::uint32_t> bits;
    std::vector<std::int64_t> offset;
    if (list.containsElementNamed("categories") && !Rf_isNull(list["categories"])) {
      mivra_ensemble::read_category_sets(list["categories"], t, static_cast<std::size_t>(m), bits, offset);
      rt.category_bits = bits.data();
      rt.category_offset = offset.data();
    }
    rt.n_nodes = m;
    const double* w = nullptr;
    if (weighted) {
      SEXP wk = VECTOR_ELT(weights, k);
      if (TYPEOF(wk) != REALSXP || Rf_xlength(wk) != n) {
        mivra::fail("The weights of tree %d must be a double vector with one value per row.", t);
      }
      w = REAL(wk);
    }
    Rcpp::NumericVector cover(m);  // zero-filled
    mivra_ensemble::count_covers(rt, REAL(x), n, p, w, cover.begin(), t);
    out[k] = cover;
  }
  result = out;
  return result;
  END_RCPP
}
