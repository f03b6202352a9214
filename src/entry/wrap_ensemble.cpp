// The ensemble engine's .Call routine: x is read in place (a double
// matrix), progress goes to an R function at most ten times a second, and
// a pending interrupt stops the call between steps.
#include <Rcpp.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "ensemble/ensemble_reader.h"
#include "ensemble/tree_plan.h"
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
    // A softmax model's multinomial log-loss, and the log-losses of K
    // one-against-the-rest outputs, read one class code per row.
    const std::int64_t y_cols = opts.multinomial || opts.logit ? 1 : ensemble.n_classes;
    if (!Rf_isReal(y) || Rf_xlength(y) != n * y_cols) {
      throw std::invalid_argument(y_cols > 1 ? "`y` must be a double matrix with one row per row and one column per class."
                                                        : "`y` must be a double vector with one value per row.");
    }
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
  // The large results are allocated here, once, in their final R objects;
  // the engine writes them in place.
  const int players = mivra_ensemble::result_players(ensemble);
  const int K = ensemble.n_classes;
  if (players < 0 || (n > 0 && static_cast<double>(players) * K > static_cast<double>(R_XLEN_T_MAX / n))) {
    throw std::invalid_argument("The results would be too large.");
  }
  auto matrix_if = [&](bool asked) -> Rcpp::RObject {
    if (!asked) return R_NilValue;
    return Rcpp::NumericMatrix(static_cast<int>(n), players);
  };
  Rcpp::RObject row_loss = matrix_if(opts.row_loss);
  // One output: shap n x players and prediction n, as always; K outputs:
  // shap n x players x K and prediction n x K.
  Rcpp::RObject shap;
  if (opts.shap && K == 1) shap = matrix_if(true);
  if (opts.shap && K > 1) {
    Rcpp::NumericVector cube(static_cast<R_xlen_t>(n) * players * K);
    cube.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(n), players, K);
    shap = cube;
  }
  // SHAP interaction values: n x players x players, times K for K outputs
  // (none for a plan, which does no work).
  Rcpp::RObject shap_interactions;
  if (opts.shap && opts.interactions && !opts.dry_run) {
    if (players > 0 && n > 0 && static_cast<double>(n) * players * players * K > static_cast<double>(R_XLEN_T_MAX)) {
      throw std::invalid_argument("The interaction values would be too large.");
    }
    Rcpp::NumericVector values(static_cast<R_xlen_t>(n) * players * players * K);
    if (K == 1) {
      values.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(n), players, players);
    } else {
      values.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(n), players, players, K);
    }
    shap_interactions = values;
  }
  Rcpp::NumericVector prediction(static_cast<R_xlen_t>(n) * K);
  if (K > 1) prediction.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(n), K);
  mivra_ensemble::ResultStorage storage;
  if (opts.row_loss) storage.row_loss = REAL(row_loss);
  if (opts.shap) storage.shap = REAL(shap);
  if (!Rf_isNull(shap_interactions)) storage.shap_interactions = REAL(shap_interactions);
  storage.prediction = REAL(prediction);
  // A pilot's exact part, allocated only where some tree is sampled; a
  // second run reads the pilot's in place.
  Rcpp::RObject exact_part;
  if (opts.keep_exact) {
    storage.exact_part = [&]() {
      exact_part = Rcpp::NumericMatrix(static_cast<int>(n), players);
      return REAL(exact_part);
    };
  }
  const Rcpp::List option_list(options);
  if (option_list.containsElementNamed("exact_start") && !Rf_isNull(option_list["exact_start"])) {
    const SEXP start = option_list["exact_start"];
    if (!Rf_isReal(start) || !Rf_isMatrix(start) || Rf_nrows(start) != n || Rf_ncols(start) != players) {
      throw std::invalid_argument("The pilot's exact part must be a double matrix of one row per row and one "
                                  "column per player.");
    }
    if (opts.resample.empty()) throw std::invalid_argument("The pilot's exact part needs its kernels.");
    storage.exact_start = REAL(start);
  }
  const mivra_ensemble::EngineResult r =
      mivra_ensemble::run_ensemble(ensemble, REAL(x), n, x_cols, col_map.begin(), yp, opts, report, storage);
  const int p = static_cast<int>(r.loss_sum.size());  // players
  const std::int64_t units = p > 0 ? static_cast<std::int64_t>(r.unit_sum.size()) / p : 0;
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("loss_sum") = Rcpp::wrap(r.loss_sum), Rcpp::Named("loss_sumsq") = Rcpp::wrap(r.loss_sumsq),
      Rcpp::Named("unit_sum") = column_major(r.unit_sum, units, p),
      Rcpp::Named("unit_sumsq") = column_major(r.unit_sumsq, units, p),
      Rcpp::Named("mc_var") = Rcpp::wrap(r.mc_var), Rcpp::Named("unit_mc_var") = column_major(r.unit_mc_var, units, p),
      Rcpp::Named("row_loss") = row_loss, Rcpp::Named("shap") = shap,
      Rcpp::Named("shap_interactions") = shap_interactions,
      Rcpp::Named("prediction") = prediction, Rcpp::Named("exact_part") = exact_part,
      Rcpp::Named("baseline") = r.baseline, Rcpp::Named("baselines") = Rcpp::wrap(r.baselines),
      Rcpp::Named("kernel") = Rcpp::wrap(r.kernel_of_tree), Rcpp::Named("cost") = Rcpp::wrap(r.cost_of_tree),
      Rcpp::Named("pairs") = opts.pairs);
  if (!r.interaction_sum.empty()) {
    // P x P, and units x P^2 so that chunks stack their units as rows.
    out["interaction_sum"] = column_major(r.interaction_sum, p, p);
    out["interaction_sumsq"] = column_major(r.interaction_sumsq, p, p);
    out["unit_interaction_sum"] = column_major(r.unit_interaction_sum, units, p * p);
    out["unit_interaction_sumsq"] = column_major(r.unit_interaction_sumsq, units, p * p);
  }
  result = out;
  return result;
  END_RCPP
}

// Moves element `name` out of an engine result list: the list's slot is set
// to NULL, so the value is no longer shared with the list and R names and
// decorates it in place rather than on a copy. Only for result lists that
// nothing reads afterwards.
extern "C" SEXP _mivra_take_result(SEXP list, SEXP name) {
  if (TYPEOF(list) != VECSXP || !Rf_isString(name) || Rf_xlength(name) != 1) {
    Rf_error("take_result() needs a list and one name.");
  }
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  const char* wanted = CHAR(STRING_ELT(name, 0));
  for (R_xlen_t i = 0; i < Rf_xlength(list) && !Rf_isNull(names); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), wanted) != 0) continue;
    const SEXP value = PROTECT(VECTOR_ELT(list, i));
    SET_VECTOR_ELT(list, i, R_NilValue);
    UNPROTECT(1);
    return value;
  }
  Rf_error("The result has no element \"%s\".", wanted);
}

// What R needs to know of the engine: the rows of its unit of summed rows
// (chunks start at multiples of it) and the names of its kernel codes.
extern "C" SEXP _mivra_engine_constants() {
  BEGIN_RCPP
  Rcpp::CharacterVector kernels(mivra_ensemble::kTreeKernels);
  for (int k = 0; k < mivra_ensemble::kTreeKernels; ++k) kernels[k] = mivra_ensemble::kernel_name(k);
  return Rcpp::List::create(Rcpp::Named("sum_unit_rows") = static_cast<int>(mivra_ensemble::kSumRows),
                            Rcpp::Named("kernels") = kernels);
  END_RCPP
}
