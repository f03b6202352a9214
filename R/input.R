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
# A name the model needs that several columns carry is refused: picking one of
# them would be a guess. Under `by_position = TRUE` names play no part (every
# column is taken at its position, so none is left out), and repeated names
# are accepted there. A model without names of its own refuses a named `x`
# (unless positional) before names could matter.
model_matrix <- function(model, x, by_position = FALSE) {
  if (!is.logical(by_position) || length(by_position) != 1L || is.na(by_position)) {
    stop("`by_position` must be TRUE or FALSE.", call. = FALSE)
  }
  if (is.data.frame(x)) {
    bad <- names(x)[!vapply(x, function(col) is.numeric(col) || is.logical(col), TRUE)]
    if (length(bad)) {
      stop("`x` must hold numeric columns only; not numeric: ",
           paste(bad, collapse = ", "), ".", call. = FALSE)
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop("`x` must be a numeric matrix or data frame.", call. = FALSE)
  }
  p <- model$n_features
  cn <- colnames(x)
  if (!by_position && !is.null(cn) && isTRUE(model$named_features)) {
    missing <- setdiff(model$feature_names, cn)
    if (length(missing)) {
      stop("`x` lacks the model's feature column(s): ", paste(missing, collapse = ", "), ".",
           call. = FALSE)
    }
    twice <- intersect(model$feature_names, cn[duplicated(cn)])
    if (length(twice)) {
      stop("`x` has more than one column named ", paste(twice, collapse = ", "),
           "; the model's features must be matched to one column each.", call. = FALSE)
    }
    x <- x[, model$feature_names, drop = FALSE]
  } else {
    if (!by_position && !is.null(cn) && !identical(cn, model$feature_names)) {
      stop("`x` has column names but the model has no feature names of its own, so its ",
           "columns cannot be matched by name and would be taken by position. If the columns ",
           "of `x` are in the order the model was trained on, pass `by_position = TRUE`; ",
           "otherwise reorder them, or give the model its feature names (e.g. ",
           "`feature_names` of general_trees_model(), or an XGBoost model saved with ",
           "feature names).", call. = FALSE)
    }
    if (ncol(x) != p) {
      stop(sprintf("`x` has %d columns but the model uses %d features.", ncol(x), p),
           call. = FALSE)
    }
  }
  storage.mode(x) <- "double"
  colnames(x) <- model$feature_names
  if (isTRUE(model$refuse_nan) && any(is.nan(x))) {
    stop("`x` holds NaN values that are not NA. ", model$source, "'s predict() sends them ",
         "right, as it would +Inf, while mivra treats them as missing; replace them by NA ",
         "(missing) or Inf.", call. = FALSE)
  }
  x
}

# Fails on anything left in `...` of a verb: a misspelt option (`trainx =`,
# `thread =`) or a stray positional argument would otherwise be ignored.
check_dots_empty <- function(..., .options = paste0(
                               "The options are `groups`, `threads`, `chunks` and `by_position` ",
                               "(and `train_x` for ranger and randomForest fits, `class` for ",
                               "ranger probability forests).")) {
  n <- ...length()
  if (!n) return(invisible())
  nm <- names(substitute(list(...)))[-1L]
  if (is.null(nm)) nm <- character(n)
  expr <- vapply(as.list(substitute(list(...)))[-1L], deparse1, "")
  shown <- ifelse(nzchar(nm), paste0("`", nm, "`"), paste0("an unnamed argument `", expr, "`"))
  stop("Unknown argument(s): ", paste(shown, collapse = ", "), ". ", .options, call. = FALSE)
}

# The response of a model's verbs: for a model of a probability forest the
# classes themselves (factor or character) become the 0/1 indicator of the
# model's class; a label that is not one of the forest's classes is refused.
model_response <- function(model, y, n) {
  if (!is.null(model$classes) && (is.factor(y) || is.character(y))) {
    labels <- as.character(y)
    unknown <- setdiff(unique(labels[!is.na(labels)]), model$classes)
    if (length(unknown)) {
      stop("`y` holds label(s) that are not classes of the forest: ",
           paste(utils::head(unknown, 5L), collapse = ", "), "; its classes are ",
           paste(model$classes, collapse = ", "), ". Give `y` as those classes or as the ",
           "0/1 indicator of class ", model$class, ".", call. = FALSE)
    }
    y <- as.numeric(labels == model$class)
  }
  check_response(y, n)
}

check_response <- function(y, n) {
  if (!is.numeric(y) || !is.null(dim(y)) && length(dim(y)) > 1L && ncol(y) != 1L) {
    stop("`y` must be a numeric vector.", call. = FALSE)
  }
  y <- as.double(y)
  if (length(y) != n) {
    stop(sprintf("`y` has %d values but `x` has %d rows.", length(y), n), call. = FALSE)
  }
  if (anyNA(y) || any(!is.finite(y))) stop("`y` must not contain NA or infinite values.", call. = FALSE)
  y
}

total_sum_of_squares <- function(y) {
  sst <- sum((y - mean(y))^2)
  if (!(sst > 0)) stop("`y` has zero variance: R-squared is undefined.", call. = FALSE)
  sst
}
