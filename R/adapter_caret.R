#' Model from a caret fit
#'
#' Reads a caret `train` fit through its final model (`fit$finalModel`, the
#' engine fit of the chosen tuning values: ranger, randomForest, gbm, xgboost
#' or LightGBM), with new data prepared as `predict(fit, newdata)` prepares
#' it: a formula fit builds its model matrix from `x` (the formula's terms,
#' factor levels and contrasts; rows with missing values are kept and their
#' missing values go where the trees send them), the columns the final model
#' knows are kept, and the fit's `preProcess` (centring, scaling, ...) is
#' applied. So `x` is given as `train()` was given its data: the predictors
#' of the formula's data frame, or the `x` of the x/y interface.
#'
#' The features are the final model's columns (a formula's dummy columns, for
#' one). `groups = "predictors"` in a verb makes each of the user's variables
#' one player: the columns a formula made from one variable (the dummies of a
#' factor) form one group, read from the fit's own record (the formula's
#' terms and the columns' `assign`), not from names. A column made from
#' several variables (an interaction `a:b`) belongs to none of them and is
#' refused there; a fit whose `preProcess` mixes columns (`"pca"`, `"ica"`)
#' has no predictors to group.
#'
#' A ranger or randomForest final model needs its training predictors for the
#' covers of its nodes: they are taken from the data caret keeps in the fit
#' (`fit$trainingData`, which `trainControl(returnData = FALSE)` drops; then
#' pass `train_x` as `train()` was given it). Fits with prediction bounds
#' (`trainControl(predictionBounds = )`) are refused: their predictions are
#' cut, no longer a sum over trees.
#'
#' @param fit A `train` fit of the caret package.
#' @param train_x For a ranger or randomForest final model whose caret fit
#'   kept no training data: the predictors `train()` was given.
#' @param ... Options of the final model's adapter (`class` for a ranger
#'   probability or classification forest or a randomForest classification
#'   forest).
#' @return A `mivra_model` over the final model's columns.
#' @examples
#' if (requireNamespace("caret", quietly = TRUE) && requireNamespace("ranger", quietly = TRUE)) {
#'   d <- data.frame(y = mtcars$mpg, wt = mtcars$wt, hp = mtcars$hp,
#'                   cyl = factor(mtcars$cyl))
#'   fit <- caret::train(y ~ ., data = d, method = "ranger",
#'                       trControl = caret::trainControl(method = "none"),
#'                       tuneGrid = data.frame(mtry = 2, splitrule = "variance",
#'                                             min.node.size = 5),
#'                       num.trees = 50, num.threads = 1, seed = 1)
#'   x <- d[, -1]
#'   model <- caret_model(fit)
#'   # The model predicts as caret does.
#'   range(predict(model, x) - predict(fit, x))
#'   # Shares per model column (cyl6, cyl8), and per variable.
#'   mivra_rsq(fit, x, d$y)
#'   mivra_rsq(fit, x, d$y, groups = "predictors")
#' }
#' @export
caret_model <- function(fit, train_x = NULL, ...) {
  if (!inherits(fit, "train")) abort("`fit` must be a caret train fit.", class = "mivra_model_error")
  if (!requireNamespace("caret", quietly = TRUE)) {
    abort("Reading a caret fit needs the caret package.", class = "mivra_dependency_error")
  }
  final <- fit$finalModel
  if (is.null(final)) abort("The caret fit holds no final model (`fit$finalModel`).",
                            class = "mivra_model_error")
  bounds <- fit$control$predictionBounds
  # TRUE bounds by the range of the training response; numbers are bounds.
  bounded <- if (is.logical(bounds)) bounds %in% TRUE else !is.na(bounds)
  if (any(bounded)) {
    abort("caret fits with prediction bounds (trainControl(predictionBounds = ...)) are not ",
          "supported: caret cuts their predictions to the bounds, so they are no longer a sum ",
          "over trees.", class = "mivra_unsupported_error")
  }
  prepare <- caret_preparation(fit)
  forest <- inherits(final, c("ranger", "randomForest"))
  inner <- if (forest) {
    if (is.null(train_x)) {
      data <- fit$trainingData
      if (is.null(data)) {
        abort("The caret fit keeps no training data (trainControl(returnData = FALSE)); its ",
              class(final)[1], " final model needs the training predictors for the covers of ",
              "its nodes: pass them as `train_x`, as train() was given them.",
              class = "mivra_data_error")
      }
      train_x <- data[setdiff(names(data), ".outcome")]
    }
    as_mivra_model(final, train_x = prepare(train_x, "train_x"), ...)
  } else {
    if (!is.null(train_x)) {
      abort("`train_x` applies to caret fits whose final model is a ranger or randomForest ",
            "forest, not a ", class(final)[1], " model.", class = "mivra_argument_error")
    }
    if (inherits(final, "gbm")) {
      # caret's gbm predicts with the trees of its tuning value.
      as_mivra_model(final, n.trees = final$tuneValue$n.trees %||% final$n.trees, ...)
    } else {
      as_mivra_model(final, ...)
    }
  }
  inner$source <- paste0("caret (", inner$source, ")")
  inner$prepare_x <- prepare
  inner$predictors <- caret_predictors(fit, inner$feature_names)
  inner
}

#' @rdname caret_model
#' @param model A `train` fit.
#' @export
as_mivra_model.train <- function(model, ...) caret_model(model, ...)

# The preparation of new data that predict.train() makes before the final
# model's own predict(): a formula fit's model matrix without intercept,
# the columns the final model was given (xNames), then the fit's
# preProcess. Kept small: it travels with the model to future workers.
caret_preparation <- function(fit) {
  formula <- inherits(fit, "train.formula")
  terms <- if (formula) stats::delete.response(fit$terms)
  xlevels <- fit$xlevels
  contrasts <- fit$contrasts
  pre <- fit$preProcess
  mixed <- !is.null(pre$method$pca) || !is.null(pre$method$ica)
  keep <- if (!mixed) fit$finalModel$xNames
  rm(fit)
  function(x, arg = "x") {
    if (!is.data.frame(x) && !is.matrix(x)) {
      abort("`", arg, "` must be a data frame or matrix of the predictors the caret fit was ",
            "given.", class = "mivra_data_error")
    }
    fail <- function(e) {
      abort("`", arg, "` cannot be prepared as the caret fit prepares new data: ",
            conditionMessage(e), class = "mivra_data_error")
    }
    if (formula) {
      x <- tryCatch({
        frame <- stats::model.frame(terms, as.data.frame(x, stringsAsFactors = FALSE),
                                    na.action = stats::na.pass, xlev = xlevels)
        if (!is.null(classes <- attr(terms, "dataClasses"))) stats::.checkMFClasses(classes, frame)
        m <- stats::model.matrix(terms, frame, contrasts.arg = contrasts)
        m[, colnames(m) != "(Intercept)", drop = FALSE]
      }, error = fail)
    }
    if (!is.null(keep) && !is.null(colnames(x))) x <- x[, colnames(x) %in% keep, drop = FALSE]
    if (!is.null(pre)) {
      # predict() finds caret's method for preProcess once caret is loaded.
      if (!requireNamespace("caret", quietly = TRUE)) {
        abort("Preparing data for a caret fit needs the caret package.",
              class = "mivra_dependency_error")
      }
      x <- tryCatch(stats::predict(pre, x), error = fail)
    }
    x
  }
}

# The user's variables behind the final model's columns, for
# groups = "predictors": list(groups = named list of each variable's
# columns, shared = columns made from several variables, with them, why =
# NULL, or why the fit has no such record).
caret_predictors <- function(fit, features) {
  pre <- fit$preProcess
  if (!is.null(pre$method$pca) || !is.null(pre$method$ica)) {
    return(list(why = "its preProcess mixes the columns into components (pca or ica)"))
  }
  if (!inherits(fit, "train.formula")) {
    # The x/y interface: every column is a variable of its own.
    return(list(groups = stats::setNames(as.list(features), features), shared = list()))
  }
  terms <- stats::delete.response(fit$terms)
  data <- fit$trainingData
  if (is.null(data)) {
    return(list(why = "the caret fit keeps no training data to rebuild its model matrix from"))
  }
  frame <- stats::model.frame(terms, data, na.action = stats::na.pass, xlev = fit$xlevels)
  m <- stats::model.matrix(terms, frame, contrasts.arg = fit$contrasts)
  formula_predictors(terms, colnames(m), attr(m, "assign"), features)
}

# Columns of a model matrix grouped by the variables of the formula's terms:
# `assign` names each column's term; the term's rows in the terms' factor
# table are the variables (expressions such as log(a) count as the variables
# they read).
formula_predictors <- function(terms, columns, assign, features) {
  table <- attr(terms, "factors")
  groups <- list()
  shared <- list()
  for (j in seq_along(columns)) {
    if (assign[j] == 0L) next  # the intercept
    exprs <- rownames(table)[table[, assign[j]] > 0]
    vars <- unique(unlist(lapply(exprs, function(e) all.vars(str2lang(e)))))
    col <- columns[j]
    if (!col %in% features) next
    if (length(vars) == 1L) {
      groups[[vars]] <- c(groups[[vars]], col)
    } else {
      shared[[col]] <- vars
    }
  }
  list(groups = groups, shared = shared)
}
