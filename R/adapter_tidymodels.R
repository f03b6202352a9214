#' Model from a tidymodels fit
#'
#' Reads a fitted parsnip model (`model_fit`, from `fit()` or `fit_xy()`) or
#' a trained workflow through its engine fit (`extract_fit_engine()`: ranger,
#' randomForest, xgboost, LightGBM or gbm), with new data prepared as
#' `predict()` prepares it: a workflow's preprocessor (its formula or
#' trained recipe, through hardhat's `forge()`), then parsnip's own
#' conversion of the data to what the engine was given. So `x` is given as
#' the fit was given its data (the predictors of the data frame).
#'
#' The features are the engine fit's columns (a recipe's dummy columns, for
#' one). `groups = "predictors"` in a verb makes each of the user's
#' variables one player, from the fit's own record: the terms of a formula
#' (the columns' `assign`) or the steps of a recipe (a `step_dummy()`'s
#' levels and its naming of their columns). A recipe with a step that may
#' make a column from several variables (`step_pca()`, `step_interact()`,
#' `step_mutate()`, ...) has no such record and is refused there.
#'
#' A ranger or randomForest engine needs its training predictors for the
#' covers of its nodes: a workflow keeps them (its mold); for a parsnip fit
#' pass `train_x`, the predictors as the fit was given them.
#'
#' @param fit A `model_fit` of parsnip or a trained `workflow`.
#' @param train_x For a parsnip fit of a ranger or randomForest engine: the
#'   predictors the fit was given.
#' @param ... Options of the engine fit's adapter (`class`, `n.trees`).
#' @return A `mivra_model` over the engine fit's columns.
#' @examples
#' if (requireNamespace("parsnip", quietly = TRUE) &&
#'     requireNamespace("ranger", quietly = TRUE)) {
#'   d <- data.frame(y = mtcars$mpg, wt = mtcars$wt, cyl = factor(mtcars$cyl))
#'   forest <- parsnip::set_engine(parsnip::rand_forest(mode = "regression", trees = 50),
#'                                 "ranger", num.threads = 1, seed = 1)
#'   fit <- parsnip::fit(forest, y ~ ., data = d)
#'   x <- d[c("wt", "cyl")]
#'   mivra_rsq(fit, x, d$y, train_x = x)
#' }
#' @export
tidymodels_model <- function(fit, train_x = NULL, ...) {
  if (inherits(fit, "workflow")) {
    need_packages(c("workflows", "hardhat", "parsnip"), "a workflow")
    if (!workflows::is_trained_workflow(fit)) {
      abort("The workflow is not trained; fit() it first.", class = "mivra_model_error")
    }
    parsnip_fit <- workflows::extract_fit_parsnip(fit)
    mold <- workflows::extract_mold(fit)
    blueprint <- mold$blueprint
    parsnip_prepare <- parsnip_preparation(parsnip_fit)
    prepare <- function(x, arg = "x") {
      forged <- tidy_step(arg, hardhat::forge(x, blueprint)$predictors)
      parsnip_prepare(forged, arg)
    }
    # The workflow keeps its training predictors, forged.
    train_x <- if (is.null(train_x)) {
      parsnip_prepare(mold$predictors, "train_x")
    } else prepare(train_x, "train_x")
    predictors <- workflow_predictors(fit, blueprint)
  } else if (inherits(fit, "model_fit")) {
    need_packages("parsnip", "a parsnip fit")
    parsnip_fit <- fit
    prepare <- parsnip_preparation(fit)
    if (!is.null(train_x)) train_x <- prepare(train_x, "train_x")
    predictors <- parsnip_predictors(fit)
  } else {
    abort("`fit` must be a parsnip model_fit or a trained workflow.", class = "mivra_model_error")
  }
  engine <- parsnip_fit$fit
  inner <- if (inherits(engine, c("ranger", "randomForest"))) {
    if (is.null(train_x)) {
      abort("The ", class(engine)[1], " engine of a parsnip fit needs the training predictors ",
            "for the covers of its nodes: pass them as `train_x`, as the fit was given them.",
            class = "mivra_data_error")
    }
    as_mivra_model(engine, train_x = train_x, ...)
  } else {
    if (!is.null(train_x) && !inherits(fit, "workflow")) {
      abort("`train_x` applies to ranger and randomForest engines, not ", class(engine)[1], ".",
            class = "mivra_argument_error")
    }
    as_mivra_model(engine, ...)
  }
  inner$source <- paste0("tidymodels (", inner$source, ")")
  inner$prepare_x <- prepare
  inner$predictors <- if (is.null(predictors$why)) {
    complete_predictors(predictors, inner$feature_names)
  } else predictors
  inner
}

#' @rdname tidymodels_model
#' @param model A `model_fit` or a `workflow`.
#' @export
as_mivra_model.model_fit <- function(model, ...) tidymodels_model(model, ...)

#' @rdname tidymodels_model
#' @export
as_mivra_model.workflow <- function(model, ...) tidymodels_model(model, ...)

need_packages <- function(packages, what) {
  for (p in packages) {
    if (!requireNamespace(p, quietly = TRUE)) {
      abort("Reading ", what, " needs the ", p, " package.", class = "mivra_dependency_error")
    }
  }
}

# Runs a step of preparing `arg`; its errors become data errors.
tidy_step <- function(arg, expr) {
  tryCatch(expr, error = function(e) {
    abort("`", arg, "` cannot be prepared as the fit prepares new data: ", conditionMessage(e),
          class = "mivra_data_error")
  })
}

# parsnip's own conversion of new data for the engine: prepare_data(), which
# parsnip exports for packages that extend it and which predict() of a
# model_fit runs before the engine's predict().
parsnip_preparation <- function(fit) {
  # Without the engine fit, which the conversion does not read: the closure
  # travels with the model.
  fit$fit <- NULL
  function(x, arg = "x") {
    if (!is.data.frame(x) && !is.matrix(x)) {
      abort("`", arg, "` must be a data frame or matrix of the predictors the fit was given.",
            class = "mivra_data_error")
    }
    need_packages("parsnip", "a parsnip fit")
    if (!"prepare_data" %in% getNamespaceExports("parsnip")) {
      abort("Reading a parsnip fit needs a parsnip release that exports prepare_data() (this ",
            "one, ", format(utils::packageVersion("parsnip")), ", does not); update parsnip.",
            class = "mivra_dependency_error")
    }
    tidy_step(arg, parsnip::prepare_data(fit, x))
  }
}

# The variables behind the columns of a parsnip fit (see caret_predictors()).
parsnip_predictors <- function(fit) {
  terms <- fit$preproc$terms
  if (is.null(terms)) return(list(groups = list(), shared = list()))
  terms_predictors(stats::delete.response(terms), fit$preproc$xlevels,
                   fit$preproc$options$indicators)
}

# Columns of the model matrix of `terms`, grouped by variable: the matrix of
# a data frame of no rows with the formula's variables, factors with their
# levels. `indicators` is how the fit coded factors: "one_hot" (xgboost
# engines) gives a column to every level, as the fit's matrix has them.
terms_predictors <- function(terms, xlevels, indicators = NULL) {
  classes <- attr(terms, "dataClasses")
  vars <- all.vars(stats::delete.response(terms))
  frame <- lapply(stats::setNames(vars, vars), function(v) {
    if (!is.null(xlevels[[v]])) factor(character(), levels = xlevels[[v]]) else numeric()
  })
  factors <- Filter(is.factor, frame)
  contrasts <- if (identical(indicators, "one_hot") && length(factors)) {
    lapply(factors, stats::contrasts, contrasts = FALSE)
  }
  columns <- tryCatch({
    mf <- stats::model.frame(terms, as.data.frame(frame), xlev = xlevels)
    m <- stats::model.matrix(terms, mf, contrasts.arg = contrasts)
    list(names = colnames(m), assign = attr(m, "assign"))
  }, error = function(e) NULL)
  if (is.null(columns) || (!is.null(classes) && any(classes %in% c("character")))) {
    return(list(why = "its formula's columns could not be rebuilt from its terms"))
  }
  formula_predictors(terms, columns$names, columns$assign, columns$names)
}

# Steps of a recipe that turn each column into columns of the same variable
# (or drop columns).
one_variable_steps <- c("step_dummy", "step_normalize", "step_center", "step_scale", "step_range",
                        "step_log", "step_sqrt", "step_BoxCox", "step_YeoJohnson",
                        "step_impute_mean", "step_impute_median", "step_impute_mode",
                        "step_zv", "step_nzv", "step_corr", "step_rm", "step_select",
                        "step_novel", "step_unknown", "step_other", "step_string2factor",
                        "step_naomit", "step_lincomb")

workflow_predictors <- function(fit, blueprint) {
  if (inherits(blueprint, "formula_blueprint")) {
    terms <- blueprint$terms$predictors
    if (is.null(terms)) return(list(why = "its formula keeps no terms"))
    # The factors' levels, from the predictors' prototype the blueprint keeps
    # (its `levels` may be empty).
    ptype <- blueprint$ptypes$predictors
    levels <- if (is.null(ptype)) blueprint$levels else lapply(Filter(is.factor, ptype), levels)
    return(terms_predictors(terms, levels, blueprint$indicators))
  }
  if (!inherits(blueprint, "recipe_blueprint")) return(list(groups = list(), shared = list()))
  recipe <- workflows::extract_recipe(fit)
  groups <- list()
  for (step in recipe$steps) {
    kind <- class(step)[1L]
    if (!kind %in% one_variable_steps) {
      return(list(why = paste0("its recipe's ", kind, "() may make a column from several ",
                               "variables")))
    }
    if (kind == "step_dummy") {
      for (var in names(step$levels)) {
        lv <- attr(step$levels[[var]], "values")
        groups[[var]] <- step$naming(var, if (isTRUE(step$one_hot)) lv else lv[-1L])
      }
    }
  }
  list(groups = groups, shared = list())
}

# A record of groups completed with the features no group names, each its
# own variable; groups keep only the model's features.
complete_predictors <- function(record, features) {
  groups <- lapply(record$groups, function(g) intersect(g, features))
  groups <- groups[lengths(groups) > 0L]
  rest <- setdiff(features, unlist(groups))
  rest <- rest[!rest %in% names(record$shared)]
  record$groups <- c(groups, stats::setNames(as.list(rest), rest))
  record$shared <- record$shared[names(record$shared) %in% features]
  record
}
