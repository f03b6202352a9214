// The named result list of the CatBoost R-squared routines: rsq, loss_sum,
// n and SST, in this order.
#pragma once

#include <Rcpp.h>

#include "catboost/r2_totals.h"

Rcpp::List catboost_r2_result_list(const CatboostR2Result& result);

// Appends loss_sumsq and sd_rsq (NA where the spread is undefined), or NULL
// under both names when `spread` is null.
void append_r2_spread(Rcpp::List& list, const R2Spread* spread);
