#' Models from ranger and randomForest forests
#'
#' The node tables are read from the fit's forest, as `ranger::treeInfo()`
#' or `randomForest::getTree()` give them; a row goes left when its value is
#' at most the split value. Covers are counted by routing `train_x`, the data
#' the forest was trained on, through every tree (natively, with a progress
#' bar for long conversions). The forest's prediction is the mean of
#' its trees, so every tree carries the scale 1 / number of trees.
#'
#' When the fit kept its in-bag counts (`keep.inbag = TRUE` in
#' `ranger::ranger()` or `randomForest::randomForest()`), each tree's covers
#' are counted on its own bootstrap sample, the rows it was grown on: every
#' row of `train_x` weighs its in-bag count in that tree (rows left out of the
#' tree weigh nothing). `train_x` must then hold the training rows in the
#' order of the fit. Without in-bag counts every tree's covers count all rows
#' of `train_x`.
#'
#' A ranger probability forest (`probability = TRUE`) of two classes is read
#' as the forest of its probability of one class, `class` (default: the last
#' of its classes, the second of two). Its R-squared against the 0/1 indicator of
#' that class is the Brier skill score, one minus the Brier score over that
#' of always predicting the class's share, and the shares decompose it as
#' they decompose the R-squared of a regression (as they do for a regression
#' forest fitted to a 0/1 response). The verbs take `y` as 0/1 or as the
#' classes themselves (factor or character), both on the fit (with `class =`
#' among their options) and on the model, which keeps its class and the
#' forest's classes; a label that is not one of the classes is an error.
#'
#' A randomForest classification forest, or a ranger classification forest
#' (`probability = FALSE`), of two classes is read as the forest of the votes
#' for one class, `class` (default: the last of its classes, the second of
#' two): every tree votes 1 for that class where its leaf names it and 0
#' elsewhere, and the mean of the trees is the share of the trees that vote
#' for it, `predict(fit, x, type = "prob")[, class]` for randomForest (votes
#' normalised, as by default). Its R-squared, shares and `y` are then as for
#' a ranger probability forest.
#'
#' **Three or more classes.** Without `class`, a forest of K >= 3 classes
#' (probability or classification, ranger or randomForest) is read for all
#' of them: a model of K outputs, the class probabilities (the leaves' class
#' shares, or the fractions of the trees' votes), named by the fit's
#' classes. Every tree of the fit becomes K trees of the model with the same
#' splits and covers, one per class, holding that class's leaf values.
#' [mivra_shap()] then gives n x p x K values (one slice per class, a
#' baseline per class), `predict()` the n x K probabilities, and
#' [mivra_rsq()] decomposes the pooled Brier skill score: the squared error
#' summed over rows and classes against the 0/1 indicators of the classes,
#' over that of predicting every class's frequency; the shares are the sum
#' of each class's shares weighted by that class's part of the total sum of
#' squares. `y` is then the classes (factor or character, matched by label;
#' numbers are refused, since nothing shows which class a code stands for).
#' With `class`, the forest is read for that
#' class alone, as for two classes; the verbs also take `class =` for a
#' model read for all classes, to use one of them.
#'
#' **Factor columns.** `train_x` and the `x` of every verb and of
#' `predict()` may be data frames with factor (or character) columns, read as
#' the fit read them: each value is matched by label to the levels the fit
#' splits on, whatever the level order of the column, and replaced by its
#' code. A ranger forest fitted with `respect.unordered.factors = "order"`
#' keeps its levels in the order it chose for them (by mean response); one
#' fitted with `"ignore"` or `"partition"` splits on the codes of the levels
#' of its training data, here those of `train_x`, which must then hold the
#' factors as they were at fitting time. randomForest keeps the levels of
#' unordered factors, and those of ordered factors fitted as a data frame
#' `x`; through the formula interface the levels of ordered factors come
#' from `train_x`. A level the fit never saw is an error, and so is `NA`
#' (below). Numbers are refused for a feature the fit saw as a factor
#' (e.g. `data.matrix(x)`): codes cannot be checked against the fit's levels,
#' and after re-ordering (`"order"`) or with another level order they would
#' be read wrongly without a word.
#'
#' **Splits by sets of levels.** ranger with
#' `respect.unordered.factors = "partition"` and randomForest on an unordered
#' factor split it by sets of levels: a row goes to one child when its level
#' is in the split's set and to the other otherwise, as the fit's own
#' `predict()` sends it. Such splits are read as they are, for TreeSHAP and
#' the R-squared shares alike. Levels outside the fit's levels cannot reach a
#' split: they are an error (above). A split by the empty set (randomForest
#' makes them) sends every row to the right child, as randomForest does.
#'
#' **What the fit records.** A `train_x` with another number of rows than
#' the fit records it was trained on (ranger's `num.samples`, the length of
#' randomForest's `y`) is refused, as is a factor column of `train_x` where
#' the fit split at points that separate none of the factor's codes (a
#' column the fit saw as numbers), and numbers in `train_x` where ranger
#' split by sets of levels (an unordered factor at fitting time). With
#' `"ignore"` ranger keeps no record of which columns were factors, and it
#' splits a factor's codes as it splits numbers: a numeric column of whole
#' numbers 1..k cannot be told from a factor of k levels there, so a factor
#' in `train_x` in place of such a column (or the reverse) is read by its
#' codes without a word. Missing values, in numeric and factor
#' columns alike, are refused by every verb and `predict()`, naming the
#' column: the fits' own `predict()` refuses them (randomForest's formula
#' interface predicts `NA` for such rows).
#'
#' @param fit A fitted regression forest (kept with its forest), a ranger
#'   probability or classification forest or a randomForest classification
#'   forest.
#' @param train_x The training features (matrix or data frame, with factor
#'   columns as the fit was given them, at least one row), required: the
#'   covers of the branches are counted on them (on each tree's in-bag rows
#'   when the fit kept its in-bag counts).
#' @param class For a ranger probability or classification forest or a
#'   randomForest classification forest, the class whose probability (share
#'   of votes) is decomposed; default the last class of two, every class of
#'   three or more.
#' @return A `mivra_model`.
#' @examples
#' x <- mtcars[, -1]
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars, num.trees = 50, num.threads = 1, seed = 1)
#'   model <- ranger_model(fit, train_x = x)
#'   mivra_rsq(model, x, mtcars$mpg)
#' }
#' if (requireNamespace("randomForest", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- randomForest::randomForest(mpg ~ ., data = mtcars, ntree = 50)
#'   # A fitted forest can go to the verbs directly, with its training data.
#'   head(mivra_shap(fit, x, train_x = x), 3)
#' }
#' @order 1
#' @export
ranger_model <- function(fit, train_x, class = NULL) {
  if (!inherits(fit, "ranger")) abort("`fit` must be a ranger fit.", class = "mivra_model_error")
  if (missing(train_x)) missing_train_x("ranger")
  if (!requireNamespace("ranger", quietly = TRUE)) abort("This needs the ranger package.",
                                                         class = "mivra_dependency_error")
  if (is.null(fit$forest)) abort("The ranger fit was trained without write.forest = TRUE.",
                                 class = "mivra_model_error")
  reading <- ranger_reading(fit, class)
  names <- fit$forest$independent.variable.names
  levels <- ranger_levels(fit, names, train_x)
  trees <- ranger_trees(fit, names, reading)
  unordered <- !fit$forest$is.ordered
  if (any(unordered)) {
    if (length(unordered) != length(names)) {
      abort("The ranger fit marks ", length(unordered), " variables as ordered or not for its ",
           length(names), " features; refit it with the current ranger.",
            class = "mivra_model_error")
    }
    # A variable ranger splits by sets of levels was an unordered factor at
    # fitting time; numbers there would be read as its level codes.
    as_numbers <- which(unordered & vapply(levels, is.null, TRUE))
    if (length(as_numbers)) {
      shown <- paste(names[as_numbers], collapse = ", ")
      abort("The ranger fit splits ", shown, " by sets of levels: it saw ", shown, " as ",
           "unordered factor(s) (respect.unordered.factors = \"partition\"), but `train_x` ",
           "holds numbers there. Pass `train_x` as a data frame with ", shown, " as the ",
           "factor(s) the fit was given.", class = "mivra_data_error")
    }
    trees <- lapply(seq_along(trees), function(k) {
      tree <- trees[[k]]
      at_set <- tree$children_left >= 0L & unordered[pmax(tree$feature, 0L) + 1L] %in% TRUE
      if (any(at_set)) {
        tree <- ranger_level_sets(tree, at_set, as.double(fit$forest$split.values[[k]]))
      }
      tree
    })
  }
  model <- forest_model(trees, names, train_x, "ranger", inbag = fit$inbag.counts, levels = levels,
                        n_train = fit$num.samples,
                        classes = if (reading$all_classes) reading$classes)
  if (reading$kind != "regression" && !reading$all_classes) {
    # The verbs of the model take the classes as `y` (see model_response()).
    model$classes <- reading$classes
    model$class <- reading$class
  }
  model
}

# The trees of a ranger forest as node tables, read from `fit$forest` as
# ranger::treeInfo() reads them: a node whose left child is 0 (or NA) is a
# leaf; split features are 0-based positions in independent.variable.names
# (matched by name); a leaf's value is its prediction (regression), the
# share of the class among its training rows (probability forests, from
# terminal.class.counts, whose entries follow `class.values`), or 1 where
# the leaf votes for the class and 0 elsewhere (classification forests,
# whose leaves hold the class value they vote for), as `reading`
# (ranger_reading()) says. Read for all classes, a leaf's values are kept as
# `class_value`, one column per class, for forest_model().
ranger_trees <- function(fit, names, reading) {
  forest <- fit$forest
  if (is.null(forest$num.trees) || is.null(forest$child.nodeIDs) ||
      is.null(forest$split.varIDs) || is.null(forest$split.values) ||
      is.null(forest$independent.variable.names)) {
    abort("The ranger fit's forest lacks its node arrays.", class = "mivra_model_error")
  }
  n_trees <- fit$num.trees
  if (length(forest$child.nodeIDs) < n_trees || length(forest$split.varIDs) < n_trees ||
      length(forest$split.values) < n_trees ||
      any(lengths(forest$child.nodeIDs[seq_len(n_trees)]) != 2L)) {
    abort("The ranger fit's forest does not hold ", n_trees, " trees in the layout of ranger ",
         "0.3.9 or later.", class = "mivra_model_error")
  }
  var_ids <- ranger_split_ids(forest)
  # The 0-based feature of each variable id (+ 1), matched by name.
  var_names <- forest$independent.variable.names
  feature_of <- as.integer(match(var_names, names) - 1L)
  wanted <- if (reading$all_classes) reading$classes else reading$class
  shares <- switch(reading$kind, probability = ranger_leaf_shares(forest, wanted),
                   votes = ranger_leaf_votes(forest, wanted))
  lapply(seq_len(n_trees), function(k) {
    left <- forest$child.nodeIDs[[k]][[1L]]
    right <- forest$child.nodeIDs[[k]][[2L]]
    split_values <- as.double(forest$split.values[[k]])
    m <- length(left)
    inner <- which(left != 0)  # a left child 0 (or NA) marks a leaf
    right <- right[inner]
    right[right == 0] <- NA
    children_left <- children_right <- feature <- rep.int(-1L, m)
    children_left[inner] <- as.integer(left[inner])
    children_right[inner] <- as.integer(right)
    feature[inner] <- feature_of[var_ids[[k]][inner] + 1]
    threshold <- numeric(m)
    threshold[inner] <- split_values[inner]
    class_value <- NULL
    if (is.null(shares)) {
      value <- split_values
    } else {
      terminal <- rep.int(TRUE, m)
      terminal[inner] <- FALSE
      leaf <- shares(k, terminal, split_values[terminal])
      if (reading$all_classes) {
        class_value <- matrix(0, m, ncol(leaf))
        class_value[terminal, ] <- leaf
      }
      value <- numeric(m)
      value[terminal] <- as.double(if (reading$all_classes) leaf[, 1L] else leaf)
    }
    value[inner] <- 0
    list(children_left = children_left, children_right = children_right, feature = feature,
         threshold = threshold, value = value, class_value = class_value)
  })
}

# Split variable ids counted among the independent variables: forests that
# kept the response among their variables (dependent.varID, and status.varID
# for survival) count it, and the ids above it move down by one each.
ranger_split_ids <- function(forest) {
  ids <- forest$split.varIDs
  dep <- forest$dependent.varID
  if (is.null(dep)) return(ids)
  status <- forest$status.varID
  lapply(ids, function(v) {
    shift <- (v > dep) + if (is.null(status)) 0 else (v > status)
    v - shift
  })
}

# A function of (tree, its leaves, their split values) giving the share of
# each class of `class` (one or several labels) in each leaf of a
# probability forest: a vector for one class, a leaves x classes matrix for
# several. terminal.class.counts holds, per tree and node, the shares of the
# classes in the order of class.values at leaves and nothing at other nodes;
# the leaves' rows are laid out one after the other.
ranger_leaf_shares <- function(forest, class) {
  n_classes <- length(forest$levels)
  j <- match(class, forest$levels[forest$class.values])
  one <- length(class) == 1L
  function(k, terminal, values) {
    counts <- forest$terminal.class.counts[[k]]
    size <- lengths(counts)
    if (all(size %in% c(0L, n_classes)) && sum(size > 0L) == sum(terminal)) {
      flat <- matrix(unlist(counts, use.names = FALSE), ncol = n_classes, byrow = TRUE)
    } else {
      # Any other layout: bound as rows, as treeInfo() binds them.
      shares <- matrix(NA_real_, length(terminal), n_classes)
      shares[terminal, ] <- do.call(rbind, counts)
      flat <- shares[terminal, , drop = FALSE]
    }
    if (one) flat[, j] else flat[, j, drop = FALSE]
  }
}

# As ranger_leaf_shares() for a classification forest, whose leaves hold
# the class value they vote for (split.values at leaves, one of
# class.values): 1 for the class a leaf votes for, 0 for the others.
ranger_leaf_votes <- function(forest, class) {
  labels <- forest_labels(forest)
  function(k, terminal, values) {
    voted <- labels[match(values, forest$class.values)]
    if (anyNA(voted)) {
      abort("Tree ", k, " of the ranger classification forest has leaves that vote for no ",
           "class of the forest.", class = "mivra_model_error")
    }
    votes <- outer(voted, class, `==`) + 0
    if (length(class) == 1L) votes[, 1L] else votes
  }
}

# The class labels of a ranger classification or probability forest, in the
# order of `levels` (of class.values for a forest fitted to numbers).
forest_labels <- function(forest) {
  if (length(forest$levels)) as.character(forest$levels) else as.character(forest$class.values)
}

# How a ranger forest reads each feature (see new_mivra_model()). With
# respect.unordered.factors = "order", ranger re-orders the levels of every
# unordered factor by the mean response at fitting time and keeps, for every
# factor, the levels in the order whose positions it splits on
# (`covariate.levels`). With "ignore" and "partition" it keeps nothing: it
# splits on the codes of the training data's own levels (as data.matrix()
# gives them), so these are the levels of the factor and character columns
# of `train_x`. Ordered factors are codes in all three. With "partition" the
# unordered factors (`is.ordered` FALSE) split on sets of levels.
ranger_levels <- function(fit, names, train_x) {
  stored <- fit$forest$covariate.levels
  if (is.null(stored)) return(training_levels(names, train_x))
  if (!all(names %in% names(stored))) {
    abort("The ranger fit keeps factor levels for features other than its own (",
         paste(setdiff(names, names(stored)), collapse = ", "), " missing).",
          class = "mivra_model_error")
  }
  lapply(names, function(n) if (is.null(stored[[n]])) NULL else as.character(stored[[n]]))
}

# ranger's level-set splits (at the nodes `at_set`): the split value holds
# the set as bits, bit i for level code i + 1, and ranger's predict() sends a
# row right when the bit of its code is set, left otherwise, so any code
# beyond the bits would go left. The set of a node is kept as the codes that
# go left in the tree record by swapping the node's children: the codes of
# the set go to ranger's right child, every other value to its left child.
# A missing value goes to ranger's right child, as at its threshold splits
# (x <= threshold fails).
ranger_level_sets <- function(tree, at_set, split_values) {
  cl <- tree$children_left
  tree$children_left[at_set] <- tree$children_right[at_set]
  tree$children_right[at_set] <- cl[at_set]
  tree$threshold[at_set] <- 0
  tree$default_left <- at_set
  tree$categories <- vector("list", length(cl))
  tree$categories[at_set] <- lapply(split_values[at_set], level_set)
  tree
}

# Checks the forest's type and `class`, and says how its leaves are read:
# kind "regression", "probability" (probability forests: the class shares
# of the leaves) or "votes" (classification forests: the class each leaf
# votes for); all_classes TRUE for every class at once (a forest of three or
# more classes read without `class`), else the one class `class`.
ranger_reading <- function(fit, class) {
  if (identical(fit$treetype, "Regression")) {
    if (!is.null(class)) abort("`class` applies to classification forests and probability forests only.",
                               class = "mivra_argument_error")
    return(list(kind = "regression", all_classes = FALSE))
  }
  kind <- switch(fit$treetype, "Probability estimation" = "probability",
                 "Classification" = "votes")
  if (is.null(kind)) {
    abort("ranger ", tolower(fit$treetype), " forests are not supported; use a regression, ",
         "probability (probability = TRUE) or classification forest.",
          class = "mivra_unsupported_error")
  }
  classes <- forest_labels(fit$forest)
  all_classes <- is.null(class) && length(classes) >= 3L
  list(kind = kind, classes = classes, all_classes = all_classes,
       class = if (!all_classes) forest_class(classes, class))
}

# A fitted ranger forest as a mivra model (see missing_train_x()).
#' @export
as_mivra_model.ranger <- function(model, train_x, ..., class = NULL) {
  check_dots_empty(...)
  ranger_model(model, train_x, class)
}
