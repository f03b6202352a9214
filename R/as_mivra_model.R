#' The mivra model of a fitted ensemble
#'
#' Every verb ([mivra_rsq()], [mivra_shap()], [mivra_loss()],
#' [mivra_plan()]) first reads its `model` with `as_mivra_model()`, so a fit
#' and the model an adapter makes of it give the same results and the same
#' errors. Methods read ranger and randomForest forests (with `train_x`, and
#' `class` for a ranger probability forest or a randomForest classifier), gbm
#' fits (`n.trees`), xgboost and LightGBM boosters, caret `train` fits
#' (through their final model, see [caret_model()]) and tidymodels fits
#' (parsnip `model_fit` and trained `workflow`, see [tidymodels_model()])
#' and trained mlr3 learners (see [mlr3_model()]); a `mivra_model` is
#' returned as it is. A
#' package can add a method for its own model class that returns a
#' `mivra_model` (see [general_trees_model()]).
#'
#' Converting a large forest takes a moment: a fit passed to several verbs is
#' read again by each, so convert it once with `as_mivra_model()` (or its
#' adapter) when several calls follow.
#'
#' @param model A fitted model, or a `mivra_model`.
#' @param ... The adapter's options: `train_x` for ranger and randomForest
#'   fits (see [ranger_model()]), `class` for a ranger probability forest or
#'   a randomForest classification forest, and for xgboost, LightGBM and gbm
#'   boosters of K classes (one class's margin, as for a `mivra_model`),
#'   `n.trees` for gbm fits (see [gbm_model()]). Any other argument is an
#'   error.
#' @param class For a `mivra_model` of K classes, the class (a label of its
#'   `classes`, or a code "0".."K-1" for a model without labels) whose
#'   trees are kept: the verbs then give that class's one output (its
#'   TreeSHAP values as an n x p matrix, its Brier skill score for a
#'   forest). For a model converted for one class, it must name that class;
#'   another class is refused, naming both. `NULL` (default): the model as
#'   it is.
#' @return A `mivra_model`.
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   x <- mtcars[, -1]
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars, num.trees = 50, num.threads = 1, seed = 1)
#'   model <- as_mivra_model(fit, train_x = x)
#'   identical(mivra_rsq(model, x, mtcars$mpg), mivra_rsq(fit, x, mtcars$mpg, train_x = x))
#' }
#' @export
as_mivra_model <- function(model, ...) UseMethod("as_mivra_model")

#' @rdname as_mivra_model
#' @export
as_mivra_model.mivra_model <- function(model, ..., class = NULL) {
  check_dots_empty(...)
  # `class` of a model converted already: one class of a model of K
  # classes, or the class a model was converted with (select_class()).
  select_class(model, class)
}

#' @rdname as_mivra_model
#' @export
as_mivra_model.default <- function(model, ...) {
  inner <- engine_fit_inside(model)
  abort("Unsupported model of class ", paste(class(model), collapse = "/"), ". Supported are ",
        "fits of ranger, randomForest, gbm, xgboost (xgb.Booster), LightGBM (lgb.Booster), ",
        "caret (train), tidymodels (model_fit, workflow) and mlr3 (Learner), and the models of xgboost_model(), lightgbm_model(), gbm_model(), ",
        "catboost_model(), ranger_model(), randomforest_model(), general_trees_model() and ",
        "symmetric_trees_model()",
        if (!is.null(inner)) {
          paste0(". This object holds a ", inner$class, " fit: pass `model", inner$path,
                 "` (with the columns that fit was given)")
        } else {
          paste0("; for a fit wrapped by another package, pass the engine fit inside it ",
                 "(a ranger, xgboost, ... fit the wrapper keeps, often in a field such as ",
                 "`$fit` or `$model`), with the columns that fit was given")
        }, ".", class = "mivra_unsupported_error")
}

# Where in a wrapper (a list of fields, a few levels deep) a fit of a kind
# that an adapter reads lies: list(path = "$fit$fit", class = "ranger"),
# or NULL.
engine_fit_inside <- function(model, depth = 3L) {
  known <- c("ranger", "randomForest", "gbm", "xgb.Booster", "lgb.Booster", "train", "model_fit",
             "workflow")
  search <- function(obj, path, depth) {
    if (depth == 0L || !is.list(obj) || is.data.frame(obj) || length(obj) > 200L) return(NULL)
    nm <- names(obj)
    for (k in seq_along(obj)) {
      if (is.null(nm) || !nzchar(nm[k])) next
      item <- obj[[k]]
      here <- paste0(path, "$", nm[k])
      hit <- intersect(class(item), known)
      if (length(hit)) return(list(path = here, class = hit[1L]))
      found <- search(item, here, depth - 1L)
      if (!is.null(found)) return(found)
    }
    NULL
  }
  if (is.environment(model)) model <- tryCatch(as.list(model), error = function(e) NULL)
  search(model, "", depth)
}
