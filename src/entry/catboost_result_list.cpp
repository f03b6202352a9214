/*
 * Builds the R lists for the R-squared totals and appends the optional spread, under the same two
 * names whether or not it was computed.
 */
#include "entry/catboost_result_list.h"

#include <algorithm>

Rcpp::List catboost_r2_result_list(const CatboostR2Result& result) {
  return Rcpp::List::create(Rcpp::Named("rsq") = result.rsq,
                            Rcpp::Named("loss_sum") = result.loss_sum,
                            Rcpp::Named("n") = result.n,
                            Rcpp::Named("SST") = result.sst);
}

void append_r2_spread(Rcpp::List& list, const R2Spread* spread) {
  if (spread == nullptr) {
    list.push_back(R_NilValue, "loss_sumsq");
    list.push_back(R_NilValue, "sd_rsq");
    return;
  }
  Rcpp::NumericVector sd_rsq = Rcpp::wrap(spread->sd_rsq);
  // An undefined spread keeps its length, with NA in each entry; loss_sumsq is still reported.
  if (!spread->sd_defined) std::fill(sd_rsq.begin(), sd_rsq.end(), NA_REAL);
  list.push_back(Rcpp::wrap(spread->loss_sumsq), "loss_sumsq");
  list.push_back(sd_rsq, "sd_rsq");
}
