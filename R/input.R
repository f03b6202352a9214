# Checks of user data against a model.

# Numeric matrix of the model's features, in the model's order.
#
# Columns are matched by name when the model has feature names of its own
# (extra columns of `x` are ignored). A model without them (names invented as
# x1..xp) can only be matched by position; when `x` is named, that is done
# only on request (`by_position = TRUE`) or when `x` carries the invented
# names in their order, since a named `x` in another column order would
# otherwise be read wrongly without a word. `by_position = TRUE` also makes a
# named model ignore the names of `x`.
#
# A feature the fit saw as a factor (an entry of `model$levels`) is read from
# a factor or character column of a data frame, each value matched by label
# to the fit's levels and replaced by its code; the level order of the column
# itself plays no part. Numbers for such a feature are refused: nothing shows
# whether they are the fit's codes.
#
# A name the model needs that several columns carry is refused: picking one of
# them would be a guess. Under `by_position = TRUE` names play no part (every
# column is taken at its position, so none is left out), and repeated names
# are accepted there. A model without names of its own refuses a named `x`
# (unless positional) before names could matter.
# `prepare = FALSE` takes `x` as already prepared (by prepared_input()).
model_matrix <- function(model, x, by_position = FALSE, arg = "x", prepare = TRUE) {
  if (prepare) x <- prepared_input(model, x, arg)
  check_flag(by_position, "by_position")
  if (!is.data.frame(x) && (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))) {
    abort("`", arg, "` must be a numeric matrix or data frame.", class = "mivra_data_error")
  }
  cols <- feature_columns(model, colnames(x), ncol(x), by_position, arg)
  x <- if (is.data.frame(x)) {
    frame_matrix(model, x, cols, arg)
  } else {
    numeric_matrix(model, x, cols, arg)
  }
  # x is read in place when it is already the model's matrix: a replacement
  # function on the caller's matrix would copy it, even with equal values.
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!identical(colnames(x), model$feature_names)) colnames(x) <- model$feature_names
  # Values cut toward zero to their category: those between -1 and 0 are
  # category 0 (see new_mivra_model()).
  for (j in which(model$trunc_categories %in% TRUE)) {
    k <- which(x[, j] > -1 & x[, j] < 0)
    if (length(k)) x[k, j] <- 0
  }
  if (isTRUE(model$refuse_missing)) {
    with_na <- which(colSums(is.na(x)) > 0)
    if (length(with_na)) {
      abort("`", arg, "` has missing values in column(s) ",
           paste(model$feature_names[with_na], collapse = ", "), ". The ", model$source,
           " fit cannot route them (its own predict() refuses them, in factor columns too); ",
           "remove or impute those rows.", class = "mivra_data_error")
    }
  }
  if (isTRUE(model$refuse_nan) && any(is.nan(x))) {
    abort("`x` holds NaN values that are not NA. ", model$source, "'s predict() sends them ",
         "right, as it would +Inf, while mivra treats them as missing; replace them by NA ",
         "(missing) or Inf.", class = "mivra_data_error")
  }
  x
}

# The data the model is given for `x`: `x` itself, or, for a model read from
# a framework's fit (caret, tidymodels, mlr3), what the framework's predict()
# makes of it (a formula's model matrix, a recipe, preprocessing).
prepared_input <- function(model, x, arg = "x") {
  if (is.null(model$prepare_x)) x else model$prepare_x(x, arg)
}

# The column of `x` that holds each of the model's features (see
# model_matrix()).
feature_columns <- function(model, cn, nc, by_position, arg = "x") {
  p <- model$n_features
  if (!by_position && !is.null(cn) && isTRUE(model$named_features)) {
    missing <- setdiff(model$feature_names, cn)
    if (length(missing)) {
      abort("`", arg, "` lacks the model's feature column(s): ", paste(missing, collapse = ", "),
           ".", class = "mivra_data_error")
    }
    twice <- intersect(model$feature_names, cn[duplicated(cn)])
    if (length(twice)) {
      abort("`", arg, "` has more than one column named ", paste(twice, collapse = ", "),
           "; the model's features must be matched to one column each.", class = "mivra_data_error")
    }
    return(match(model$feature_names, cn))
  }
  if (!by_position && !is.null(cn) && !identical(cn, model$feature_names)) {
    abort("`", arg, "` has column names but the model has no feature names of its own, so ",
         "its columns cannot be matched by name and would be taken by position. If the ",
         "columns of `", arg, "` are in the order the model was trained on, pass ",
         "`by_position = TRUE`; otherwise reorder them, or give the model its feature names (e.g. ",
         "`feature_names` of general_trees_model(), or an XGBoost model saved with ",
         "feature names).", class = "mivra_data_error")
  }
  if (nc != p) {
    abort(sprintf("`%s` has %d columns but the model uses %d features.", arg, nc, p),
          class = "mivra_data_error")
  }
  seq_len(p)
}

# The features of the model that the fit saw as factors.
factor_features <- function(model) {
  if (is.null(model$levels)) return(integer())
  which(!vapply(model$levels, is.null, TRUE))
}

numeric_matrix <- function(model, x, cols, arg) {
  refuse_codes(model, factor_features(model), paste0("`", arg, "` is a numeric matrix"), arg)
  if (identical(cols, seq_len(ncol(x)))) x else x[, cols, drop = FALSE]
}

# A numeric column for a feature the fit saw as a factor could hold codes of
# other levels, or of the same levels in another order (data.matrix() codes
# by each column's own level order), and would then be read wrongly.
refuse_codes <- function(model, features, what, arg) {
  if (!length(features)) return(invisible())
  abort(what, " but the fit saw ", paste(model$feature_names[features], collapse = ", "),
       " as factor(s) and splits on the codes of its own levels; numbers cannot be checked ",
       "against those levels. Pass `", arg, "` as a data frame with these columns as factors ",
       "(or character), as the fit was given them.", class = "mivra_data_error")
}

frame_matrix <- function(model, x, cols, arg) {
  p <- length(cols)
  out <- matrix(NA_real_, nrow(x), p)
  levels <- model$levels
  as_codes <- not_numeric <- codes_given <- integer()
  for (j in seq_len(p)) {
    col <- x[[cols[j]]]
    lv <- levels[[j]]
    categorical <- is.factor(col) || is.character(col)
    if (!is.null(lv)) {
      if (!categorical || !is.null(dim(col))) {
        codes_given <- c(codes_given, j)
        next
      }
      out[, j] <- level_codes(col, lv, names(x)[cols[j]], arg)
    } else if (categorical) {
      as_codes <- c(as_codes, j)
    } else if (!(is.numeric(col) || is.logical(col)) || !is.null(dim(col))) {
      not_numeric <- c(not_numeric, j)
    } else {
      out[, j] <- col
    }
  }
  named <- function(js) paste(names(x)[cols[js]], collapse = ", ")
  if (length(as_codes)) {
    abort("`", arg, "` has factor or character column(s) ", named(as_codes), ", but ",
         if (is.null(levels)) {
           paste0("this ", model$source, " model reads numeric features only. Pass them as ",
                  "the numbers the model was trained on.")
         } else {
           paste0("the model reads these features as numbers (its training data held numbers ",
                  "there). Pass numbers, or build the model from training data `train_x` ",
                  "with these columns as factors.")
         }, class = "mivra_data_error")
  }
  if (length(not_numeric)) {
    abort("`", arg, "` must hold numeric columns (or factors the fit saw as factors); not ",
         "numeric: ", named(not_numeric), ".", class = "mivra_data_error")
  }
  refuse_codes(model, codes_given,
               paste0("`", arg, "` has numeric column(s) ", named(codes_given)), arg)
  out
}

# Codes of the values of a factor or character column in the fit's levels
# `lv`, matched by label; NA stays missing, a label the fit never saw is an
# error.
level_codes <- function(col, lv, name, arg = "x") {
  labels <- as.character(col)
  codes <- match(labels, lv)
  unknown <- unique(labels[is.na(codes) & !is.na(labels)])
  if (length(unknown)) {
    shown <- paste0("\"", utils::head(unknown, 5L), "\"", collapse = ", ")
    if (length(unknown) > 5L) shown <- paste0(shown, ", ...")
    abort("Column ", name, " of `", arg, "` has level(s) ", shown, " that the fit did not see; ",
         "it knows ", paste0("\"", lv, "\"", collapse = ", "), ". Rows with other levels ",
         "cannot be read as the fit would read them: drop them or map their values to known ",
         "levels.", class = "mivra_data_error")
  }
  codes
}

# Fails unless an option that is on or off is one TRUE or FALSE.
check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    abort("`", name, "` must be TRUE or FALSE.", class = "mivra_argument_error")
  }
  invisible(value)
}

# Fails on anything left in `...` of a verb: a misspelt option (`trainx =`,
# `thread =`) or a stray positional argument would otherwise be ignored.
check_dots_empty <- function(..., .options = paste0(
                               "The options are `groups`, `threads`, `chunks`, `by_position`, ",
                               "`trees`, `method`, `pairs`, `seed` and `game` (and `train_x` ",
                               "for ranger and randomForest fits, `class` for one class of ",
                               "a classifier of several classes).")) {
  n <- ...length()
  if (!n) return(invisible())
  nm <- names(substitute(list(...)))[-1L]
  if (is.null(nm)) nm <- character(n)
  expr <- vapply(as.list(substitute(list(...)))[-1L], deparse1, "")
  shown <- ifelse(nzchar(nm), paste0("`", nm, "`"), paste0("an unnamed argument `", expr, "`"))
  abort("Unknown argument(s): ", paste(shown, collapse = ", "), ". ", .options,
        class = "mivra_argument_error")
}

# match.arg(arg, choices), whose refusal (a value that names none of the
# choices, or several values) becomes an argument error naming `name` and
# its choices.
match_choice <- function(arg, choices, name) {
  tryCatch(match.arg(arg, choices), error = function(e) {
    abort("`", name, "` must be one of ", paste0("\"", choices, "\"", collapse = ", "), ", not ",
          paste(deparse(arg, nlines = 1L), collapse = " "), ".", class = "mivra_argument_error")
  })
}

# The response of a model's verbs: for a model of a probability forest the
# classes themselves (factor or character) become the 0/1 indicator of the
# model's class; a label that is not one of the forest's classes is refused.
model_response <- function(model, y, n) {
  # Boosters of K classes: the class codes 0..K-1 (their log-losses read
  # them); other models of one output per class: the classes' 0/1
  # indicators, n x K.
  if (!is.null(multiclass_booster(model))) return(as.double(class_codes(model, y, n)))
  if (model_outputs(model) > 1L) return(class_indicators(model, y, n))
  if (identical(model$link, "logit")) return(binary_response(y, n))
  if (!is.null(model$classes) && (is.factor(y) || is.character(y))) {
    labels <- as.character(y)
    unknown <- setdiff(unique(labels[!is.na(labels)]), model$classes)
    if (length(unknown)) {
      abort("`y` holds label(s) that are not classes of the forest: ",
           paste(utils::head(unknown, 5L), collapse = ", "), "; its classes are ",
           paste(model$classes, collapse = ", "), ". Give `y` as those classes or as the ",
           "0/1 indicator of class ", model[["class"]], ".", class = "mivra_data_error")
    }
    y <- as.numeric(labels == model[["class"]])
  } else if (!is.null(model$classes)) {
    # Numbers for one class's probabilities are its 0/1 indicator; class
    # codes (1, 2, 3) would be read as probabilities out of range.
    y <- check_response(y, n)
    bad <- y != 0 & y != 1
    if (any(bad)) {
      abort("`y` of a forest read as the probability of class ", model[["class"]], " must hold 0 ",
           "and 1 only (its indicator) or the classes themselves (",
           paste(model$classes, collapse = ", "), "); it holds ",
           paste(utils::head(unique(y[bad]), 3L), collapse = ", "), ".",
           class = "mivra_data_error")
    }
  }
  check_response(y, n)
}

# The refusal of a verb that decomposes a loss called without `y` (missing
# or NULL): the loss cannot be formed without the response.
require_response <- function(y, verb) {
  if (!is.null(y)) return(invisible())
  abort("`y` is needed: ", verb, "() decomposes the loss of the model's predictions against ",
       "the response `y`, one value per row of `x`. For TreeSHAP values without `y`, use ",
       "mivra_shap().", class = "mivra_argument_error")
}

# How a classifier's verbs read `y` as its 0/1 indicator of class 1, for
# the warning of warn_worse_than_frequencies().
response_coding <- function(model, y) {
  if (model_outputs(model) > 1L) {
    return(sprintf("`y` was read as the classes %s, %s", paste(class_labels(model), collapse = ", "),
                   if (is.factor(y) || is.character(y)) "matched by label" else
                     "given as their codes 0..K-1"))
  }
  if (identical(model$link, "logit")) {
    if (is.factor(y)) {
      return(sprintf(paste0("`y` is a factor whose second level \"%s\" was read as class 1 ",
                            "and \"%s\" as 0"), levels(y)[2L], levels(y)[1L]))
    }
    if (is.logical(y)) return("`y` is logical, TRUE read as class 1")
    return("`y` holds 0/1, 1 read as class 1 (the class whose log-odds the model gives)")
  }
  if (is.factor(y) || is.character(y)) {
    return(sprintf("`y` holds the classes, \"%s\" read as 1 and the others (%s) as 0", model[["class"]],
                   paste(setdiff(model$classes, model[["class"]]), collapse = ", ")))
  }
  sprintf("`y` holds 0/1, 1 read as class \"%s\" (the class whose probability the model gives)",
          model[["class"]])
}

# A classifier worse on these rows than always predicting the class
# frequencies often has `y` coded the other way round; the warning says
# how `y` was read.
warn_worse_than_frequencies <- function(value, logit, coding) {
  what <- if (logit) "pseudo-R-squared" else "Brier skill score"
  msg <- sprintf(paste0("The classifier's %s on these rows is %.3g, below zero: worse than ",
                        "predicting the class frequencies. %s; check that this is the model's ",
                        "coding."), what, value, coding)
  warning(structure(class = c("mivra_warning", "warning", "condition"),
                    list(message = msg, call = NULL)))
}

# The response of a binary classifier as 0/1: numbers 0 and 1, a logical
# (TRUE is class 1) or a factor of two levels (the second is class 1, as in
# glm()).
binary_response <- function(y, n) {
  if (is.factor(y)) {
    if (nlevels(y) != 2L) {
      abort("`y` of a binary classifier must be a factor with two levels (the second is class ",
           "1), not ", nlevels(y), ".", class = "mivra_data_error")
    }
    y <- as.double(y == levels(y)[2L])
  } else if (is.logical(y)) {
    y <- as.double(y)
  } else if (!is.numeric(y)) {
    abort("`y` of a binary classifier must be 0/1 numbers, logical or a two-level factor.",
          class = "mivra_data_error")
  }
  y <- check_response(y, n)
  bad <- y != 0 & y != 1
  if (any(bad)) {
    abort("`y` of a binary classifier must hold 0 and 1 only (or be logical or a two-level ",
         "factor); it holds ", paste(utils::head(unique(y[bad]), 3L), collapse = ", "), ".",
          class = "mivra_data_error")
  }
  y
}

check_response <- function(y, n) {
  if (!is.numeric(y) || !is.null(dim(y)) && length(dim(y)) > 1L && ncol(y) != 1L) {
    abort("`y` must be a numeric vector.", class = "mivra_data_error")
  }
  y <- as.double(y)
  if (length(y) != n) {
    abort(sprintf("`y` has %d values but `x` has %d rows.", length(y), n),
          class = "mivra_data_error")
  }
  if (anyNA(y) || any(!is.finite(y))) abort("`y` must not contain NA or infinite values.",
                                            class = "mivra_data_error")
  y
}

total_sum_of_squares <- function(y) {
  sst <- sum((y - mean(y))^2)
  if (!(sst > 0)) abort("`y` has zero variance: R-squared is undefined.",
                        class = "mivra_data_error")
  sst
}
