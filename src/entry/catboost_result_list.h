// The named result list of the CatBoost R-squared routines: rsq, loss_sum,
// n and SST, in this order.
#pragma once

#include <Rcpp.h>

#include "catboost/r2_totals.h"

Rcpp::List catboost_r2_result_list(const CatboostR2Result& result);
