# randomForest forests as mivra models; documented with ranger_model()
# (adapter_ranger.R), and built by forest_model() (forest_model.R).

#' @rdname ranger_model
#' @order 2
#' @export
randomforest_model <- function(fit, train_x, class = NULL) {
  if (!inherits(fit, "randomForest")) abort("`fit` must be a randomForest fit.",
                                            class = "mivra_model_error")
  if (missing(train_x)) missing_train_x("randomForest")
  if (!requireNamespace("randomForest", quietly = TRUE)) {
    abort("This needs the randomForest package.", class = "mivra_dependency_error")
  }
  classify <- identical(fit$type, "classification")
  if (!classify && !identical(fit$type, "regression")) {
    abort("randomForest ", fit$type, " forests are not supported; use a regression or a ",
         "classification forest.", class = "mivra_unsupported_error")
  }
  if (!classify && !is.null(class)) {
    abort("`class` applies to classification forests only.",
          class = "mivra_argument_error")
  }
  if (is.null(fit$forest)) abort("The randomForest fit was trained without keep.forest = TRUE.",
                                 class = "mivra_model_error")
  # A forest of three or more classes read without `class` is read for all
  # of them: every tree votes for one class at each leaf.
  all_classes <- classify && is.null(class) && length(fit$classes) >= 3L
  if (classify && !all_classes) class <- forest_class(fit$classes, class)
  names <- rownames(fit$importance)
  levels <- randomforest_levels(fit, names, train_x)
  trees <- randomforest_trees(fit, if (all_classes) seq_along(fit$classes) else
                                if (classify) match(class, fit$classes))
  unordered <- fit$forest$ncat > 1
  if (any(unordered)) {
    trees <- lapply(trees, function(tree) {
      # Level-set splits: the split point holds the levels that go left as
      # bits, bit i for level code i + 1. A split point of 0 (randomForest
      # makes them) sends no level left: every row goes right (level_set()).
      at_set <- tree$children_left >= 0L & unordered[pmax(tree$feature, 0L) + 1L] %in% TRUE
      if (any(at_set)) {
        tree$categories <- vector("list", length(at_set))
        tree$categories[at_set] <- lapply(tree$threshold[at_set], level_set)
        tree$threshold[at_set] <- 0
      }
      tree
    })
  }
  inbag <- fit$inbag
  if (!is.null(inbag)) inbag <- lapply(seq_len(ncol(inbag)), function(k) inbag[, k])
  n_train <- if (length(fit$y)) length(fit$y) else length(fit$predicted)
  model <- forest_model(trees, names, train_x, "randomForest", inbag = inbag, levels = levels,
                        n_train = n_train, classes = if (all_classes) as.character(fit$classes))
  if (classify && !all_classes) {
    # The verbs of the model take the classes as `y` (see model_response()).
    model$classes <- as.character(fit$classes)
    model$class <- class
  }
  model
}

# The trees of a randomForest forest as node tables, read from `fit$forest`
# as randomForest::getTree() reads them: the first ndbigtree[k] nodes of
# column k, a node of status -1 being a leaf, children and split variables
# counted from 1. A regression forest keeps the children in leftDaughter and
# rightDaughter and its leaves' predictions in nodepred; a classification
# forest keeps the children in treemap and the number of the class each
# leaf votes for in nodepred. For a classification forest, `class` is the
# number of the class whose votes the trees count: a leaf's value is 1 when
# it votes for that class and 0 otherwise, so that the mean of the trees is
# the share of the trees' votes for it (randomForest's predict(type = "prob")).
# Several numbers: every class at once, the leaves' votes kept as
# `class_value` (one column per class) for forest_model().
randomforest_trees <- function(fit, class = NULL) {
  forest <- fit$forest
  parts <- c(if (is.null(class)) c("leftDaughter", "rightDaughter") else "treemap",
             "bestvar", "xbestsplit", "nodestatus", "nodepred", "ndbigtree")
  lacking <- parts[vapply(parts, function(k) is.null(forest[[k]]), TRUE)]
  if (length(lacking)) {
    abort("The randomForest fit's forest lacks ", paste(lacking, collapse = ", "), ".",
          class = "mivra_model_error")
  }
  lapply(seq_len(fit$ntree), function(k) {
    nodes <- seq_len(forest$ndbigtree[k])
    internal <- forest$nodestatus[nodes, k] != -1
    m <- length(nodes)
    left <- if (is.null(class)) forest$leftDaughter[nodes, k] else forest$treemap[nodes, 1L, k]
    right <- if (is.null(class)) forest$rightDaughter[nodes, k] else forest$treemap[nodes, 2L, k]
    children_left <- children_right <- feature <- rep(-1L, m)
    children_left[internal] <- as.integer(left[internal] - 1L)
    children_right[internal] <- as.integer(right[internal] - 1L)
    feature[internal] <- as.integer(forest$bestvar[nodes, k][internal] - 1L)
    threshold <- value <- numeric(m)
    threshold[internal] <- as.double(forest$xbestsplit[nodes, k][internal])
    leaf <- forest$nodepred[nodes, k][!internal]
    class_value <- NULL
    if (length(class) > 1L) {
      class_value <- matrix(0, m, length(class))
      class_value[!internal, ] <- outer(leaf, class, `==`) + 0
      value[!internal] <- class_value[!internal, 1L]
    } else {
      value[!internal] <- if (is.null(class)) as.double(leaf) else as.double(leaf == class)
    }
    list(children_left = children_left, children_right = children_right, feature = feature,
         threshold = threshold, value = value, class_value = class_value)
  })
}

# How a randomForest forest reads each feature (see new_mivra_model()).
# Unordered factors (ncat > 1) split on sets of their levels, which the fit
# keeps (`xlevels`). Ordered factors split on their codes: the fit keeps their
# levels when fitted on a data frame `x`; the formula interface turns them
# into codes before fitting and keeps nothing, so their levels are those of
# `train_x`.
randomforest_levels <- function(fit, names, train_x) {
  from_train <- training_levels(names, train_x)
  stored <- fit$forest$xlevels
  lapply(seq_along(names), function(j) {
    lv <- if (length(stored) == length(names)) stored[[j]]
    if (is.character(lv)) lv else from_train[[j]]
  })
}

# A fitted randomForest forest as a mivra model (see missing_train_x()).
#' @export
as_mivra_model.randomForest <- function(model, train_x, ..., class = NULL) {
  check_dots_empty(...)
  randomforest_model(model, train_x, class)
}
