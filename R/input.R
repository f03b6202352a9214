# Checks of user data against a model.

# Numeric matrix of the model's features, in the model's order.
model_matrix <- function(model, x) {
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
  if (isTRUE(model$named_features) && !is.null(cn)) {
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
  } else if (ncol(x) != p) {
    stop(sprintf("`x` has %d columns but the model uses %d features.", ncol(x), p), call. = FALSE)
  }
  storage.mode(x) <- "double"
  colnames(x) <- model$feature_names
  x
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
