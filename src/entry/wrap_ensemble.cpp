// The ensemble engine's .Call routine: x is read in place (a double
// matrix), progress goes to an R function at most ten times a second, and
// a pending interrupt stops the call between steps.
#include <Rcpp.h>

#include <chrono>
#include <memory>

#include "ensemble/ensemble_reader.h"
#include "entry/routines.h"

namespace {

SEXP column_major(const std::vector<double>& v, std::int64_t n, int p) {
  Rcpp::NumericMatrix out(static_cast<int>(n), p);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

}  // namespace

extern "C" SEXP _mivra_ensemble_decompose(SEXP x, SEXP cols, SEXP y, SEXP model, SEXP options, SEXP progress) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) throw std::invalid_argument("`x` must be a double matrix.");
  const Rcpp::IntegerVector col_map(cols);
  const mivra_ensemble::Ensemble ensemble = mivra_ensemble::read_ensemble(Rcpp::List(model));
  const mivra_ensemble::EngineOptions opts = mivra_ensemble::read_engine_options(Rcpp::List(options));
  const std::int64_t n = Rf_nrows(x);
  const int x_cols = Rf_ncols(x);
  if (col_map.size() != ensemble.n_features) throw std::invalid_argument("`cols` needs one entry per feature.");
  const double* yp = nullptr;
  if (opts.squared) {
    if (!Rf_isReal(y) || Rf_xlength(y) != n) throw std::invalid_argument("`y` must be a double vector with one value per row.");
    yp = REAL(y);
  }
  using clock = std::chrono::steady_clock;
  clock::time_point last = clock::now();
  const bool has_progress = !Rf_isNull(progress);
  std::unique_ptr<Rcpp::Function> show;
  if (has_progress) show = std::make_unique<Rcpp::Function>(progress);
  mivra_ensemble::Progress report = [&](std::int64_t done, std::int64_t total) {
    const clock::time_point now = clock::now();
    if (done < total && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    Rcpp::checkUserInterrupt();
    if (show) (*show)(static_cast<double>(done), static_cast<double>(total));
  };
  const mivra_ensemble::EngineResult r =
      mivra_ensemble::run_ensemble(ensemble, REAL(x), n, x_cols, col_map.begin(), yp, opts, report);
  const int p = static_cast<int>(r.loss_sum.size());  // players
  const std::int64_t units = p > 0 ? static_cast<std::int64_t>(r.unit_sum.size()) / p : 0;
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("loss_sum") = Rcpp::wrap(r.loss_sum), Rcpp::Named("loss_sumsq") = Rcpp::wrap(r.loss_sumsq),
      Rcpp::Named("unit_sum") = column_major(r.unit_sum, units, p),
      Rcpp::Named("unit_sumsq") = column_major(r.unit_sumsq, units, p),
      Rcpp::Named("mc_var") = Rcpp::wrap(r.mc_var), Rcpp::Named("unit_mc_var") = column_major(r.unit_mc_var, units, p),
      Rcpp::Named("row_loss") = opts.row_loss ? column_major(r.row_loss, n, p) : R_NilValue,
      Rcpp::Named("shap") = opts.shap ? column_major(r.shap, n, p) : R_NilValue,
      Rcpp::Named("prediction") = Rcpp::wrap(r.prediction), Rcpp::Named("baseline") = r.baseline,
      Rcpp::Named("kernel") = Rcpp::wrap(r.kernel_of_tree), Rcpp::Named("cost") = Rcpp::wrap(r.cost_of_tree));
  result = out;
  return result;
  END_RCPP
}
