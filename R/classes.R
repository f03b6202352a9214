# Models with one output per class (n_classes K >= 2, see new_mivra_model()):
# the response read as the model's classes, and one class taken out of such
# a model.

# 0-based class codes of `y` for a model of K outputs. A factor or
# character `y` is matched by label to the model's `classes`, whatever the
# order of the factor's levels; for a model without labels, a factor's
# levels are taken as the classes in order. Numbers are the codes 0..K-1
# themselves, for a model without labels only (a model with labels refuses
# them: nothing shows which label a code stands for). A label outside the classes, a factor with more levels than
# the model has classes, or a number outside 0..K-1 is refused naming `y`.
class_codes <- function(model, y, n) {
  k <- model_outputs(model)
  labels <- model$classes
  if (is.factor(y) && nlevels(y) > k) {
    abort(sprintf("`y` is a factor of %d levels, but the model has %d classes (%s).", nlevels(y),
                  k, paste(class_labels(model), collapse = ", ")), class = "mivra_data_error")
  }
  if (is.factor(y) || is.character(y)) {
    given <- as.character(y)
    known <- if (!is.null(labels)) labels else if (is.factor(y)) levels(y)
    if (is.null(known)) {
      abort("`y` holds labels, but the model has no class labels to match them with; give ",
           "`y` as the class codes 0..", k - 1L, ".", class = "mivra_data_error")
    }
    codes <- match(given, known) - 1L
    unknown <- unique(given[is.na(codes) & !is.na(given)])
    if (length(unknown)) {
      abort("`y` holds label(s) that are not classes of the model: ",
           paste(utils::head(unknown, 5L), collapse = ", "), "; its classes are ",
           paste(known, collapse = ", "), ".", class = "mivra_data_error")
    }
  } else if ((is.numeric(y) || is.logical(y)) && !is.null(labels)) {
    abort("`y` of a model of ", k, " classes (", paste(labels, collapse = ", "), ") must hold ",
         "the classes themselves (factor or character), matched by label; numbers could be ",
         "codes of the classes in any order.", class = "mivra_data_error")
  } else if (is.numeric(y) || is.logical(y)) {
    if (!is.null(dim(y)) && length(dim(y)) > 1L && ncol(y) != 1L) {
      abort("`y` must be a vector of classes, one per row.", class = "mivra_data_error")
    }
    codes <- as.double(y)
    bad <- !is.na(codes) & !(codes %in% (seq_len(k) - 1))
    if (any(bad)) {
      abort("`y` of a model of ", k, " classes must hold the classes",
           if (!is.null(labels)) paste0(" (", paste(labels, collapse = ", "), ")"),
           " or their codes 0..", k - 1L, "; it holds ",
           paste(utils::head(unique(codes[bad]), 3L), collapse = ", "), ".",
           class = "mivra_data_error")
    }
    codes <- as.integer(codes)
  } else {
    abort("`y` must hold the classes (factor or character)",
          if (is.null(labels)) paste0(" or their codes 0..", k - 1L), ".",
          class = "mivra_data_error")
  }
  if (length(codes) != n) {
    abort(sprintf("`y` has %d values but `x` has %d rows.", length(codes), n),
          class = "mivra_data_error")
  }
  if (anyNA(codes)) abort("`y` must not contain NA.", class = "mivra_data_error")
  codes
}

# The n x K 0/1 indicators of the classes of `y` (class_codes()), the
# response of a K-output model's squared-error games.
class_indicators <- function(model, y, n) {
  codes <- class_codes(model, y, n)
  k <- model_outputs(model)
  out <- matrix(0, n, k)
  out[cbind(seq_len(n), codes + 1L)] <- 1
  out
}

# Sum over the classes of each class's total sum of squares: the pooled
# Brier score of predicting every class's frequency.
pooled_sum_of_squares <- function(y) {
  sst <- sum(sweep(y, 2L, colMeans(y))^2)
  if (!(sst > 0)) abort("`y` holds one class only: the Brier skill score is undefined.",
                        class = "mivra_data_error")
  sst
}

# The one-output model of class c (0-based) of a model of K outputs: that
# class's trees and base score, with the link and fields of the model.
class_trees <- function(model, c) {
  keep <- which(model$tree_class == c)
  out <- model
  out$trees <- model$trees[keep]
  out$scale <- model$scale[keep]
  out$base_score <- model$base_score[c + 1L]
  out$n_classes <- 1L
  out$tree_class <- NULL
  out$tree_round <- NULL
  out
}

# The model of one class of `model`, for the verbs' `class =`: of a model of
# K outputs, that class's trees (a model of one output that keeps the
# labels, as a forest read for one class does); a model read for one class
# already is returned as it is when `class` names that class, and refused
# naming both otherwise. `class` NULL returns the model.
select_class <- function(model, class) {
  if (is.null(class)) return(model)
  if (!(is.character(class) || is.factor(class) || is.numeric(class)) || length(class) != 1L ||
      is.na(class)) {
    abort("`class` must be one class label (or a class code).", class = "mivra_argument_error")
  }
  k <- model_outputs(model)
  if (k == 1L) {
    read_for <- model[["class"]]
    if (is.null(read_for)) {
      abort("`class` applies to models of classifiers' classes; this ", model$source,
           " model has one output and no classes.", class = "mivra_argument_error")
    }
    if (!identical(as.character(class), read_for)) {
      abort(sprintf(paste0("`class = \"%s\"` contradicts the class the model was converted ",
                           "with, \"%s\"; convert the fit again with `class = \"%s\"`, or ",
                           "without `class` for every class."), class, read_for, class),
            class = "mivra_argument_error")
    }
    return(model)
  }
  labels <- class_labels(model)
  c0 <- match(as.character(class), labels) - 1L
  if (is.na(c0)) {
    abort("`class` must be one of the model's classes: ", paste(labels, collapse = ", "), ".",
          class = "mivra_argument_error")
  }
  out <- class_trees(model, c0)
  out$classes <- labels
  out$class <- labels[c0 + 1L]
  if (identical(model$link, "softmax")) {
    # One class's margin; its probability needs the other classes' margins.
    out$link <- "identity"
    out$margin_of <- labels[c0 + 1L]
  }
  out
}
