#include "entry/catboost_result_list.h"

Rcpp::List catboost_r2_result_list(const CatboostR2Result& result) {
  return Rcpp::List::create(Rcpp::Named("rsq") = result.rsq,
                            Rcpp::Named("loss_sum") = result.loss_sum,
                            Rcpp::Named("n") = result.n,
                            Rcpp::Named("SST") = result.sst);
}
