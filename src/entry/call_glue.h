// Glue shared by every .Call wrapper.
//
// call_native<Native...>(fn, sexp...) enters the random-number-generator
// scope, converts each argument to its native form with Rcpp's standard
// conversions (first to last: list-initialisation fixes the order), calls fn,
// converts its result back to an R object and turns any exception into an R
// error with the message unchanged. All native temporaries live inside the
// try block, so they are destroyed before the error unwinds into R.
#pragma once

#include "entry/rcpp_eigen.h"

#include <tuple>
#include <utility>

namespace mivra_entry {

// Conversion of native results. Eigen matrices come back as R matrices
// (RcppEigen refuses extents above INT_MAX); R objects pass through.
template <class T>
SEXP to_r(const T& value) {
  return Rcpp::wrap(value);
}
inline SEXP to_r(SEXP value) { return value; }

template <class... Native, class Fn, class... Sexp>
SEXP call_native(Fn&& fn, Sexp... args) {
  static_assert(sizeof...(Native) == sizeof...(Sexp), "one native type per argument");
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  std::tuple<Native...> native{Rcpp::as<Native>(args)...};
  result = to_r(std::apply(std::forward<Fn>(fn), native));
  return result;
  END_RCPP
}

}  // namespace mivra_entry
