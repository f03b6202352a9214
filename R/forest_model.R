# What the ranger and randomForest adapters (adapter_ranger.R,
# adapter_randomforest.R) share: the model of a forest's trees with their
# covers counted on the training rows (weighed by the in-bag counts when the
# fit kept them), the class a forest of class probabilities or votes is read
# for, the levels of train_x's factors, and the refusal of a missing
# `train_x`.

# The positions of the bits set in a whole number held as a double (up to
# 64 bits), plus offset: bit i gives i + offset.
set_bits <- function(value, offset = 0L) {
  v <- floor(value)
  which((v %/% 2^(0:63)) %% 2 == 1) - 1L + offset
}

# The level codes (1 for the first level) of a forest's level-set split
# whose split value holds them as bits, bit i for code i + 1. An empty set
# (a split value of 0, which randomForest makes) is code 0, which no row
# holds since codes start at 1: every row goes to the other child, as the
# fit's own predict() sends it.
level_set <- function(value) {
  codes <- set_bits(value, offset = 1L)
  if (length(codes)) codes else 0L
}

# Levels of the features that `train_x` holds as factors (the levels of a
# character column sorted, as factor() makes them); NULL for the others, and
# for every feature when `train_x` is a matrix.
training_levels <- function(names, train_x) {
  lapply(names, function(n) {
    col <- if (is.data.frame(train_x) && n %in% names(train_x)) train_x[[n]]
    if (is.factor(col)) levels(col) else if (is.character(col)) levels(factor(col))
  })
}

# The class of a forest of class probabilities (or votes) that a model is
# read for: `class`, one of the forest's classes `levels`, by default the
# last of them (the second of two).
forest_class <- function(levels, class = NULL) {
  if (is.null(class)) return(as.character(utils::tail(levels, 1L)))
  if (!is.character(class) && !is.factor(class) || length(class) != 1L ||
      !as.character(class) %in% levels) {
    abort("`class` must be one of the forest's classes: ", paste(levels, collapse = ", "), ".",
          class = "mivra_argument_error")
  }
  as.character(class)
}

# `inbag`: NULL, or the in-bag counts of the training rows, one vector per
# tree; each tree's covers then weigh every row of train_x by its count.
# `levels`: how the fit reads each feature (see new_mivra_model()).
# `n_train`: NULL, or the number of rows the fit records it was trained on.
# `classes`: NULL for a forest of one output; else the labels of the K
# classes of a forest read for all of them, whose trees then carry
# `class_value` (nodes x K: each leaf's value for every class). Each tree of
# the fit becomes K consecutive trees of the record, one per class in the
# order of `classes`, with the same structure and covers, the class's leaf
# values, and the scale 1 / number of trees of the fit, so that output c is
# the forest's mean for class c (the engine samples such siblings' squares
# in one walk).
forest_model <- function(trees, names, train_x, source, inbag = NULL, levels = NULL,
                         n_train = NULL, classes = NULL) {
  p <- length(names)
  shell <- structure(list(n_features = p, feature_names = names, named_features = TRUE,
                          levels = levels, source = source),
                     class = "mivra_model")
  xm <- model_matrix(shell, train_x, arg = "train_x")
  # Without rows every cover would be zero and every branch weigh the same:
  # the decompositions would describe no data at all.
  if (!nrow(xm)) {
    abort("`train_x` has no rows; the covers of the forest's branches are counted on it. Pass ",
         "the features the ", source, " forest was trained on as `train_x`.",
          class = "mivra_data_error")
  }
  if (anyNA(xm)) abort("`train_x` must not contain missing values.", class = "mivra_data_error")
  check_inbag(inbag, length(trees), nrow(xm), source)
  if (length(n_train) == 1L && n_train > 0 && nrow(xm) != n_train) {
    abort("`train_x` has ", nrow(xm), " rows but the ", source, " fit was trained on ", n_train,
         " rows; the covers of its branches are counted on its training rows, so pass the ",
         "data it was trained on as `train_x`.", class = "mivra_data_error")
  }
  check_factor_splits(trees, names, levels, source)
  trees <- lapply(trees, function(tr) {
    if (is.null(tr$default_left)) tr$default_left <- logical(length(tr$children_left))
    tr
  })
  # Rows other than the training data may leave children empty: a zero
  # cover is a branch of probability 0 (both empty: one half each).
  class_value <- lapply(trees, `[[`, "class_value")
  trees <- lapply(trees, function(tr) {
    tr$class_value <- NULL
    tr
  })
  covers <- forest_covers(trees, xm, inbag)
  for (t in seq_along(trees)) trees[[t]]$cover <- covers[[t]]
  n_trees <- length(trees)
  if (is.null(classes)) {
    model <- new_mivra_model("general", trees, 0, rep(1 / n_trees, n_trees), names, p,
                             source = source, rule = "le", levels = levels, averaging = TRUE)
  } else {
    k <- length(classes)
    per_class <- unlist(lapply(seq_len(n_trees), function(t) {
      lapply(seq_len(k), function(c) {
        tr <- trees[[t]]
        tr$value <- as.double(class_value[[t]][, c])
        tr
      })
    }), recursive = FALSE)
    model <- new_mivra_model("general", per_class, rep(0, k), rep(1 / n_trees, k * n_trees),
                             names, p, source = source, rule = "le", levels = levels,
                             averaging = TRUE, n_classes = k,
                             tree_class = rep(seq_len(k) - 1L, times = n_trees), classes = classes)
  }
  # The trees of ranger and randomForest route no missing values, in numeric
  # and factor columns alike: their predict() refuses them ("Missing data in
  # columns"; "missing values in newdata", or NA predictions through
  # randomForest's formula interface). model_matrix() refuses them too.
  model$refuse_missing <- TRUE
  model
}

# A fit splits a column it saw as a factor on the whole-number codes of its
# levels, 1..k: a split point (x <= s goes left) separates some codes only
# when 1 <= s < k. A split point outside (0.8 or 61.5 for codes 1..5) shows a
# fit that saw numbers there (or more levels): reading the factor's codes
# against it would compare codes with the numbers' split points.
check_factor_splits <- function(trees, names, levels, source) {
  for (j in which(!vapply(levels, is.null, TRUE))) {
    k <- length(levels[[j]])
    for (tree in trees) {
      at <- tree$children_left >= 0L & tree$feature == j - 1L
      if (!is.null(tree$categories)) at <- at & vapply(tree$categories, is.null, TRUE)
      s <- tree$threshold[at]
      bad <- !(s >= 1 & s < k)
      if (any(bad)) {
        abort("The ", source, " fit splits ", names[j], " at ", format(s[bad][1]), ", which ",
             "separates none of the codes 1..", k, " of the levels of the factor that `train_x` ",
             "holds there: the fit did not see ", names[j], " as that factor (it saw numbers, ",
             "or more levels). Pass ", names[j],
             " in `train_x` as the fit was given it.",
             class = "mivra_data_error")
      }
    }
  }
  invisible()
}

# The covers of the trees counted on the rows of xm under the rule "le" (a
# missing value goes to the side default_left names; level sets as the
# trees' `categories` say): for every node, the
# rows that pass through it, or the sum of their weights `inbag[[t]]` (one
# per row) in tree t. The trees go to the native router a few at a time, with
# a progress bar that shows when the conversion takes a while.
forest_covers <- function(trees, xm, inbag = NULL, chunk = 25L) {
  if (!is.double(xm)) storage.mode(xm) <- "double"
  n_trees <- length(trees)
  out <- vector("list", n_trees)
  env <- environment()
  bar <- cli::cli_progress_bar("Counting covers", total = n_trees, .envir = env)
  for (first in seq.int(1L, n_trees, by = chunk)) {
    idx <- first:min(n_trees, first + chunk - 1L)
    weights <- if (!is.null(inbag)) lapply(inbag[idx], as.double)
    out[idx] <- native_call(.Call(`_mivra_forest_covers`, xm, trees[idx], weights))
    cli::cli_progress_update(id = bar, set = max(idx), .envir = env)
  }
  cli::cli_progress_done(id = bar, .envir = env)
  out
}

# In-bag counts are per training row: they only mean something for the rows
# the forest was trained on, in their order.
check_inbag <- function(inbag, n_trees, n_rows, source) {
  if (is.null(inbag)) return(invisible())
  if (length(inbag) != n_trees) {
    abort("The ", source, " fit has in-bag counts for ", length(inbag), " trees but ", n_trees,
         " trees.", class = "mivra_model_error")
  }
  rows <- unique(lengths(inbag))
  if (length(rows) != 1L || rows != n_rows) {
    abort("`train_x` has ", n_rows, " rows but the ", source, " fit kept in-bag counts for ",
         paste(rows, collapse = "/"), " training rows; pass the data the forest was trained ",
         "on, in its order, as `train_x`.", class = "mivra_data_error")
  }
  bad <- vapply(inbag, function(w) !is.numeric(w) || anyNA(w) || any(w < 0), TRUE)
  if (any(bad)) {
    abort("The in-bag counts of tree ", which(bad)[1], " of the ", source, " fit are not ",
         "non-negative numbers.", class = "mivra_model_error")
  }
  invisible()
}

# The refusal of a fitted forest read without `train_x` (by ranger_model(),
# randomforest_model() and their as_mivra_model() methods). `train_x` is
# required: the covers that
# weigh every branch are counted on it, and the rows being explained are not
# a substitute (other covers give other values). Unknown arguments are named
# before a missing `train_x` is reported, so that `trainx =` reads as a
# misspelling.
missing_train_x <- function(engine) {
  abort("`train_x` is missing: a ", engine, " fit needs the data it was trained on to count ",
       "the covers of its branches; pass the training features as `train_x`.",
        class = "mivra_data_error")
}
