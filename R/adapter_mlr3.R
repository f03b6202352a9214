#' Model from a trained mlr3 learner
#'
#' Reads a trained mlr3 learner (`Learner`, e.g. `lrn("regr.ranger")` of
#' mlr3learners) through the fit it holds (`learner$model`, or the one fit
#' in that list: ranger, randomForest, xgboost, LightGBM or gbm), with new data prepared as the
#' learner prepares it: the task's features, in the order of training, taken
#' by name from `x`. A ranger or randomForest fit needs its training
#' predictors for the covers of its nodes (`train_x`, the task's features),
#' which a learner does not keep.
#'
#' @param learner A trained mlr3 `Learner`.
#' @param train_x For a ranger or randomForest fit: the features of the task
#'   the learner was trained on.
#' @param ... Options of the fit's adapter (`class`, `n.trees`).
#' @return A `mivra_model` over the task's features.
#' @examples
#' if (requireNamespace("mlr3", quietly = TRUE) &&
#'     requireNamespace("mlr3learners", quietly = TRUE) &&
#'     requireNamespace("ranger", quietly = TRUE)) {
#'   task <- mlr3::as_task_regr(mtcars[c("mpg", "wt", "hp")], target = "mpg")
#'   learner <- mlr3::lrn("regr.ranger", num.trees = 50, num.threads = 1, seed = 1)
#'   learner$train(task)
#'   x <- mtcars[c("wt", "hp")]
#'   mivra_rsq(learner, x, mtcars$mpg, train_x = x)
#' }
#' @export
mlr3_model <- function(learner, train_x = NULL, ...) {
  if (!inherits(learner, "Learner")) abort("`learner` must be an mlr3 Learner.",
                                           class = "mivra_model_error")
  fit <- learner$model
  # Some learners keep the fit in a list with other fields (mlr3learners'
  # ranger learner: list(model = <ranger>)).
  known <- c("ranger", "randomForest", "gbm", "xgb.Booster", "lgb.Booster")
  if (is.list(fit) && !inherits(fit, known)) {
    inside <- Filter(function(item) inherits(item, known), unclass(fit))
    if (length(inside) == 1L) fit <- inside[[1L]]
  }
  features <- learner$state$feature_names
  if (is.null(fit) || is.null(features)) {
    abort("The mlr3 learner is not trained; call learner$train(task) first.",
          class = "mivra_model_error")
  }
  prepare <- function(x, arg = "x") {
    if (!is.data.frame(x) && !is.matrix(x)) {
      abort("`", arg, "` must be a data frame or matrix of the task's features.",
            class = "mivra_data_error")
    }
    missing <- setdiff(features, colnames(x))
    if (length(missing)) {
      abort("`", arg, "` lacks the task's feature(s) ", paste(missing, collapse = ", "), ".",
            class = "mivra_data_error")
    }
    x[, features, drop = FALSE]
  }
  inner <- if (inherits(fit, c("ranger", "randomForest"))) {
    if (is.null(train_x)) {
      abort("The ", class(fit)[1], " fit of an mlr3 learner needs the training features for ",
            "the covers of its nodes: pass them as `train_x`.", class = "mivra_data_error")
    }
    as_mivra_model(fit, train_x = prepare(train_x, "train_x"), ...)
  } else if (inherits(fit, known)) {
    as_mivra_model(fit, ...)
  } else {
    abort("The mlr3 learner holds a fit of class ", paste(class(fit), collapse = "/"), ", which ",
          "no adapter reads; supported are ranger, randomForest, gbm, xgboost and LightGBM fits.",
          class = "mivra_unsupported_error")
  }
  inner$source <- paste0("mlr3 (", inner$source, ")")
  inner$prepare_x <- prepare
  inner$predictors <- list(groups = stats::setNames(as.list(inner$feature_names),
                                                    inner$feature_names), shared = list())
  inner
}

#' @rdname mlr3_model
#' @param model A trained mlr3 `Learner`.
#' @export
as_mivra_model.Learner <- function(model, ...) mlr3_model(model, ...)
