# The slow reference conversion of forest fits, kept as the oracle of the
# native one: node tables from ranger::treeInfo() and randomForest::getTree()
# one tree at a time, covers by routing the training rows through every tree
# in R (route_general()). It builds the model from the same pieces as the
# adapters (levels, checks), so the two must be identical.

reference_ranger_model <- function(fit, train_x, class = NULL) {
  reading <- mivra:::ranger_reading(fit, class)
  names <- fit$forest$independent.variable.names
  levels <- mivra:::ranger_levels(fit, names, train_x)
  # The leaves' values for one class: treeInfo()'s probability column of a
  # probability forest, the votes of its predicted class for a
  # classification forest, its prediction for a regression forest.
  leaf_value <- function(ti, class) {
    switch(reading$kind, regression = ti$prediction,
           probability = ti[[paste0("pred.", class)]],
           votes = as.double(as.character(ti$prediction) == class))
  }
  tree_for <- function(k, class) {
    ti <- ranger::treeInfo(fit, k)
    internal <- !ti$terminal
    list(children_left = as.integer(ifelse(internal, ti$leftChild, -1L)),
         children_right = as.integer(ifelse(internal, ti$rightChild, -1L)),
         feature = as.integer(ifelse(internal, match(ti$splitvarName, names) - 1L, -1L)),
         threshold = as.double(ifelse(internal, ti$splitval, 0)),
         value = as.double(ifelse(internal, 0, leaf_value(ti, class))))
  }
  # Every class: each tree of the fit once per class, class after class.
  classes <- if (reading$all_classes) reading$classes else reading$class
  trees <- unlist(lapply(seq_len(fit$num.trees), function(k) {
    lapply(if (is.null(classes)) list(NULL) else classes, function(cl) tree_for(k, cl))
  }), recursive = FALSE)
  model <- reference_forest_model(trees, names, train_x, "ranger", inbag = fit$inbag.counts,
                                  levels = levels,
                                  classes = if (reading$all_classes) reading$classes)
  if (reading$kind != "regression" && !reading$all_classes) {
    model$classes <- reading$classes
    model$class <- reading$class
  }
  model
}

# For a classification forest, `class` names the class whose votes the
# trees count: a leaf is 1 where getTree()'s prediction (the class number)
# is that class and 0 elsewhere.
# With all_classes, each tree of the fit once per class.
reference_randomforest_model <- function(fit, train_x, class = NULL, all_classes = FALSE) {
  names <- rownames(fit$importance)
  levels <- mivra:::randomforest_levels(fit, names, train_x)
  classes <- if (all_classes) fit$classes else list(class)
  trees <- unlist(lapply(seq_len(fit$ntree), function(k) lapply(classes, function(class) {
    g <- randomForest::getTree(fit, k, labelVar = FALSE)
    internal <- g[, "status"] != -1
    leaf <- g[, "prediction"]
    if (!is.null(class)) leaf <- as.double(leaf == match(class, fit$classes))
    list(children_left = as.integer(ifelse(internal, g[, "left daughter"] - 1L, -1L)),
         children_right = as.integer(ifelse(internal, g[, "right daughter"] - 1L, -1L)),
         feature = as.integer(ifelse(internal, g[, "split var"] - 1L, -1L)),
         threshold = as.double(ifelse(internal, g[, "split point"], 0)),
         value = as.double(ifelse(internal, 0, leaf)))
  })), recursive = FALSE)
  inbag <- fit$inbag
  if (!is.null(inbag)) inbag <- lapply(seq_len(ncol(inbag)), function(k) inbag[, k])
  reference_forest_model(trees, names, train_x, "randomForest", inbag = inbag, levels = levels,
                         classes = if (all_classes) fit$classes)
}

# classes: the labels of a forest read for all its classes, whose trees are
# then each tree of the fit once per class (its in-bag counts with each).
reference_forest_model <- function(trees, names, train_x, source, inbag = NULL, levels = NULL,
                                   classes = NULL) {
  k <- max(1L, length(classes))
  n_fit <- length(trees) / k
  if (!is.null(inbag)) inbag <- rep(inbag, each = k)
  p <- length(names)
  shell <- structure(list(n_features = p, feature_names = names, named_features = TRUE,
                          levels = levels, source = source),
                     class = "mivra_model")
  xm <- mivra:::model_matrix(shell, train_x, arg = "train_x")
  trees <- lapply(seq_along(trees), function(t) {
    tr <- trees[[t]]
    tr$default_left <- logical(length(tr$children_left))
    w <- if (is.null(inbag)) NULL else as.double(inbag[[t]])
    visits <- attr(route_general(tr, xm, "le", count = TRUE, weights = w), "visits")
    tr$cover <- as.double(visits)
    tr
  })
  model <- if (is.null(classes)) {
    mivra:::new_mivra_model("general", trees, 0, rep(1 / length(trees), length(trees)),
                            names, p, source = source, rule = "le", levels = levels,
                            averaging = TRUE)
  } else {
    mivra:::new_mivra_model("general", trees, rep(0, k), rep(1 / n_fit, length(trees)),
                            names, p, source = source, rule = "le", levels = levels,
                            averaging = TRUE, n_classes = k,
                            tree_class = rep(seq_len(k) - 1L, times = n_fit),
                            classes = as.character(classes))
  }
  # Neither forest routes a missing number.
  model$refuse_missing <- TRUE
  model
}

# The fit without its record of how many rows it was trained on (ranger's
# num.samples, randomForest's y and predicted), as a fit that does not keep
# it: its covers may then be counted on other rows, which leave some
# branches empty.
without_row_count <- function(fit) {
  if (inherits(fit, "ranger")) fit$num.samples <- NULL else fit$y <- fit$predicted <- NULL
  fit
}
