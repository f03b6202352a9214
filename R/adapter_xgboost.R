#' Model from an XGBoost regression, binary or multiclass booster
#'
#' Reads a `gbtree` booster saved as JSON (`xgb.save(model, "m.json")` in R,
#' `save_model("m.json")` in Python) or as UBJSON, XGBoost's binary JSON
#' (a file name not ending in `.json`, `xgb.save.raw(model, raw_format =
#' "ubj")`); both give the same model. A row
#' goes left when its value is below the threshold in single precision; a
#' missing value follows the node's default direction. Nodes that xgboost
#' pruned but kept in the file (unreachable from the root) are dropped.
#'
#' **Objectives.** Regressions whose output is the prediction itself are
#' read: `reg:squarederror`, `reg:absoluteerror`, `reg:pseudohubererror` and
#' `reg:quantileerror` with one quantile (several quantiles make a model of
#' several outputs and are refused). Log-link objectives (`count:poisson`,
#' `reg:gamma`, `reg:tweedie`) are refused: their trees add on the log scale,
#' so the R-squared of the response is not a sum over the trees.
#'
#' **Binary classifiers.** A `binary:logistic` model is read with the logit
#' link: its output is the margin (log-odds), whose base is the logit of the
#' file's `base_score` (which XGBoost stores as a probability), and its
#' probability the logistic function of the margin. [mivra_rsq()] then
#' decomposes McFadden's pseudo-R-squared and [mivra_shap()] gives values on
#' the margin, as `predict(booster, x, predcontrib = TRUE)` does.
#'
#' **Multiclass boosters.** `multi:softprob` and `multi:softmax` models of K
#' classes are read with the softmax link and K outputs (margins): tree t
#' adds to the margin of class `tree_info[t]`, and the class probabilities
#' are the softmax of the margins. Every margin starts from the file's
#' `base_score` as it is (one per class where the file holds a bracketed
#' list of K). A boosting round is every tree of one iteration, K trees
#' times `num_parallel_tree`, read from the file's own counts; the record
#' keeps each tree's round (`tree_round`). The classes are named "0" to
#' "K-1", the codes xgboost was trained on. [mivra_shap()] gives an n x p x K
#' array of values on the margins (each class's slice as `predcontrib`
#' gives it), and [mivra_rsq()] decomposes McFadden's pseudo-R-squared of the
#' multinomial log-loss, each round's trees playing one game. Other
#' objectives are refused.
#'
#' **Categorical splits.** Models trained with `enable_categorical = TRUE`
#' split categorical features by sets of categories. A categorical feature is
#' passed as the category numbers xgboost was given (0, 1, 2, ...; the codes
#' of a pandas categorical column), in a numeric column. As in xgboost, a
#' value is read as its category after rounding to single precision and
#' cutting to a whole number (2.7 is category 2); a row goes right when its
#' category is in the split's set and left otherwise, also for a category the
#' model never saw and for a negative value; a missing value follows the
#' node's default direction.
#'
#' @param model Path to the JSON or UBJSON file, the JSON text, a raw vector
#'   holding either, or an `xgb.Booster` (needs the xgboost package; its feature names are
#'   kept).
#' @return A `mivra_model`.
#' @examples
#' path <- system.file("extdata", "diabetes_xgb.json", package = "mivra")
#' model <- xgboost_model(path)
#' model
#' model$feature_names
#' # The file's bytes (or its text) are read the same way.
#' bytes <- readBin(path, "raw", file.size(path))
#' identical(xgboost_model(bytes)$trees, model$trees)
#' @export
xgboost_model <- function(model) {
  booster_names <- NULL
  if (inherits(model, "xgb.Booster")) {
    if (!requireNamespace("xgboost", quietly = TRUE)) {
      abort("Reading an xgb.Booster needs the xgboost package.", class = "mivra_dependency_error")
    }
    booster_names <- xgb_booster_names(model)
    model <- peer_call(xgboost::xgb.save.raw(model, raw_format = "json"),
                       "Saving the xgb.Booster as JSON (xgboost::xgb.save.raw())")
  }
  json <- read_model_json(model, "XGBoost", ubjson = TRUE)
  what <- "XGBoost"
  learner <- json_field(json, "learner", what)
  objective <- json_field(learner, c("objective", "name"), what)
  check_xgboost_objective(objective, learner$objective)
  logit <- identical(objective, "binary:logistic")
  softmax <- objective %in% xgboost_softmax_objectives
  booster <- json_field(learner, c("gradient_booster", "name"), what)
  if (!identical(booster, "gbtree")) {
    abort("XGBoost booster '", booster, "' is not supported; only gbtree is.",
          class = "mivra_unsupported_error")
  }
  param <- json_field(learner, "learner_model_param", what)
  if (as.integer(param$num_target %||% "1") > 1L) {
    abort("Multi-output XGBoost models (num_target above 1) are not supported.",
          class = "mivra_unsupported_error")
  }
  k <- as.integer(param$num_class %||% "0")
  if (!softmax && isTRUE(k > 1L)) {
    abort("XGBoost objective '", objective, "' with ", k, " classes is not supported.",
          class = "mivra_unsupported_error")
  }
  if (softmax && !isTRUE(k >= 2L)) {
    abort("XGBoost ", objective, " model needs num_class of at least 2, not '", param$num_class,
          "'.", class = "mivra_model_error")
  }
  p <- as.integer(json_field(param, "num_feature", what))
  base <- parse_base_score(json_field(param, "base_score", what), if (softmax) k else 1L)
  # binary:logistic keeps its base score as a probability; the trees add to
  # its log-odds.
  if (logit) {
    if (!(base > 0 && base < 1)) {
      abort("XGBoost base_score ", base, " of a binary:logistic model must be a probability ",
           "strictly between 0 and 1.", class = "mivra_model_error")
    }
    base <- stats::qlogis(base)
  }
  gbtree <- json_field(learner, c("gradient_booster", "model"), what)
  trees <- json_field(gbtree, "trees", what)
  trees <- lapply(seq_along(trees), function(t) xgboost_tree(trees[[t]], t))
  classes <- if (softmax) xgboost_tree_rounds(gbtree, length(trees), k)
  names <- unlist(learner$feature_names)
  if (!length(names)) names <- booster_names
  # Without names in the file (models trained on bare arrays), the model is
  # unnamed and a named `x` is matched only on request.
  new_mivra_model("general", trees, base, rep(1, length(trees)),
                  if (length(names) == p) names else NULL, p, source = "XGBoost",
                  rule = "float_lt",
                  link = if (softmax) "softmax" else if (logit) "logit" else "identity",
                  n_classes = if (softmax) k else 1L, tree_class = classes$tree_class,
                  tree_round = classes$tree_round)
}

# Multiclass objectives: one margin per class, probabilities by softmax.
xgboost_softmax_objectives <- c("multi:softprob", "multi:softmax")

# The class (tree_info) and boosting round of every tree of a multiclass
# booster of k classes. A round holds k * num_parallel_tree trees; where
# the file gives iteration_indptr (the first tree of every round), that
# is read instead.
xgboost_tree_rounds <- function(gbtree, n_trees, k) {
  info <- unlist(gbtree$tree_info)
  if (!is.numeric(info) || length(info) != n_trees || anyNA(info) || any(info != round(info)) ||
      any(info < 0 | info >= k)) {
    abort("XGBoost model's tree_info must give a class in 0..", k - 1L, " for each of its ",
          n_trees, " trees.", class = "mivra_model_error")
  }
  indptr <- unlist(gbtree$iteration_indptr)
  if (length(indptr)) {
    if (!is.numeric(indptr) || anyNA(indptr) || indptr[1L] != 0 || indptr[length(indptr)] != n_trees ||
        any(diff(indptr) < 1)) {
      abort("XGBoost model's iteration_indptr must count up from 0 to its ", n_trees, " trees.",
            class = "mivra_model_error")
    }
    round <- rep(seq_along(diff(indptr)) - 1L, diff(indptr))
  } else {
    npt <- as.integer(gbtree$gbtree_model_param$num_parallel_tree %||% "1")
    if (!isTRUE(npt >= 1L)) {
      abort("XGBoost model's num_parallel_tree must be at least 1.", class = "mivra_model_error")
    }
    per_round <- k * npt
    if (n_trees %% per_round != 0L) {
      abort("XGBoost model has ", n_trees, " trees, not a whole number of rounds of ", per_round,
            " (", k, " classes times num_parallel_tree ", npt, ").", class = "mivra_model_error")
    }
    round <- (seq_len(n_trees) - 1L) %/% per_round
  }
  list(tree_class = as.integer(info), tree_round = as.integer(round))
}

# Objectives whose output is the sum of the trees and the base score, the
# prediction of the response itself.
xgboost_identity_objectives <- c("reg:squarederror", "reg:absoluteerror",
                                 "reg:pseudohubererror", "reg:quantileerror")

# Objectives whose trees add on the log scale of the prediction.
xgboost_log_objectives <- c("count:poisson", "reg:gamma", "reg:tweedie")

# Refuses an objective other than the identity-link regressions and
# binary:logistic; a quantile regression only with one quantile (several
# make a model of several outputs).
check_xgboost_objective <- function(objective, param) {
  supported <- paste0("supported are ", paste(xgboost_identity_objectives, collapse = ", "),
                      " (regression), binary:logistic (binary classification), ",
                      "multi:softprob and multi:softmax (multiclass)")
  if (!is.character(objective) || length(objective) != 1L || is.na(objective)) {
    abort("XGBoost objective '", paste(objective, collapse = ", "), "' is not supported; ",
          supported, ".", class = "mivra_unsupported_error")
  }
  if (objective %in% xgboost_log_objectives) {
    abort("XGBoost objective '", objective, "' is not supported: its trees add on the log ",
          "scale (the prediction is exp() of their sum), so the R-squared of the response is ",
          "not a sum over the trees; ", supported, ".", class = "mivra_unsupported_error")
  }
  if (!objective %in% c(xgboost_identity_objectives, "binary:logistic", xgboost_softmax_objectives)) {
    abort("XGBoost objective '", objective, "' is not supported; ", supported, ".",
          class = "mivra_unsupported_error")
  }
  if (identical(objective, "reg:quantileerror")) {
    alpha <- param$quantile_loss_param$quantile_alpha
    values <- strsplit(gsub("[][[:space:]]", "", paste(unlist(alpha), collapse = ",")), ",")[[1L]]
    values <- suppressWarnings(as.numeric(values[nzchar(values)]))
    if (length(values) > 1L) {
      abort("XGBoost quantile regression with ", length(values), " quantiles (",
            paste(values, collapse = ", "), ") is not supported: each quantile is an output of ",
            "its own; fit one model per quantile.", class = "mivra_unsupported_error")
    }
  }
  invisible(objective)
}

# "5E-1", the bracketed form "[5E-1]", or for k outputs a bracketed list of
# k numbers "[1E-1,2E-1,3E-1]" (one number serves every output).
parse_base_score <- function(s, k = 1L) {
  parts <- strsplit(gsub("^\\s*\\[|\\]\\s*$", "", paste(as.character(s), collapse = ",")), ",")[[1L]]
  v <- suppressWarnings(as.numeric(trimws(parts)))
  if (!length(v) || any(!is.finite(v)) || !length(v) %in% unique(c(1L, k))) {
    abort("XGBoost base_score '", paste(s, collapse = ","), "' is not ",
          if (k == 1L) "a single number" else sprintf("one number or %d numbers", k), ".",
          class = "mivra_model_error")
  }
  rep_len(v, k)
}

xgboost_tree <- function(tree, t) {
  need <- c("left_children", "right_children", "split_indices", "split_conditions",
            "default_left", "sum_hessian")
  miss <- setdiff(need, names(tree))
  if (length(miss)) tree_error(t, "XGBoost tree lacks ", paste(miss, collapse = ", "), ".")
  cl <- as.integer(unlist(tree$left_children))
  out <- list(
    children_left = cl, children_right = as.integer(unlist(tree$right_children)),
    feature = as.integer(unlist(tree$split_indices)),
    threshold = as_float32(as.double(unlist(tree$split_conditions))),
    value = as.double(unlist(tree$split_conditions)),
    cover = as.double(unlist(tree$sum_hessian)),
    default_left = as.logical(as.integer(unlist(tree$default_left))))
  out <- xgboost_level_sets(out, tree, t)
  # Pruned nodes stay in xgboost's arrays, cut off from the root; they are
  # dropped here so that they count nowhere (expectations, covers, routing).
  compact_general_tree(out)
}

# XGBoost's categorical splits: split_type 1 marks them, and the set of node
# categories_nodes[k] is categories[categories_segments[k] + 1:categories_sizes[k]].
# xgboost sends a row right when its category (the value cut to a whole
# number) is in the set and left otherwise: for every other category, a
# negative value and one past the categories it knows. The tree record keeps
# the codes that go left, so the children of such a node are swapped: the
# set goes to xgboost's right child, every other value to its left child,
# and a missing value to the child xgboost's default direction names.
xgboost_level_sets <- function(out, tree, t) {
  m <- length(out$children_left)
  type <- unlist(tree$split_type)
  nodes <- unlist(tree$categories_nodes)
  if (is.null(type) && !length(nodes) && !length(unlist(tree$categories))) return(out)
  type <- if (is.null(type)) integer(m) else type
  if (length(type) != m || anyNA(type) || !all(type %in% c(0, 1))) {
    tree_error(t, "split_type must hold 0 or 1 for each of the ", m, " nodes.")
  }
  cats <- unlist(tree$categories)
  if (all(type == 0) && !length(nodes) && !length(cats)) return(out)
  segments <- unlist(tree$categories_segments)
  sizes <- unlist(tree$categories_sizes)
  # A tree without categorical nodes may hold these arrays empty.
  if (is.null(nodes)) nodes <- numeric()
  if (is.null(segments)) segments <- numeric()
  if (is.null(sizes)) sizes <- numeric()
  k <- length(nodes)
  if (length(segments) != k || length(sizes) != k || anyNA(c(nodes, segments, sizes)) ||
      !is.numeric(c(nodes, segments, sizes, 0))) {
    tree_error(t, "categories_nodes, categories_segments and categories_sizes must be numbers ",
               "of the same length.")
  }
  if (any(nodes < 0 | nodes >= m | nodes != floor(nodes)) || anyDuplicated(nodes)) {
    tree_error(t, "categories_nodes must be distinct nodes in 0..", m - 1L, ".")
  }
  internal <- !is.na(out$children_left) & out$children_left >= 0L
  set_node <- logical(m)
  set_node[nodes + 1] <- TRUE
  off <- which(set_node != (type == 1 & internal))
  if (length(off)) {
    tree_error(t, "node ", off[1] - 1L, if (set_node[off[1]]) {
      " has a set of categories but is not a categorical split."
    } else {
      " is a categorical split (split_type 1) without a set of categories."
    })
  }
  if (any(segments < 0 | sizes < 1 | segments + sizes > length(cats) |
          segments != floor(segments) | sizes != floor(sizes))) {
    tree_error(t, "the category segments must lie within the ", length(cats),
               " categories, with at least one category each.")
  }
  sets <- vector("list", m)
  if (!is.numeric(cats)) tree_error(t, "the categories must be numbers.")
  sets[nodes + 1] <- lapply(seq_len(k), function(i) as.double(cats[segments[i] + seq_len(sizes[i])]))
  at_set <- set_node
  cl <- out$children_left
  out$children_left[at_set] <- out$children_right[at_set]
  out$children_right[at_set] <- cl[at_set]
  out$default_left[at_set] <- !out$default_left[at_set]
  out$threshold[at_set] <- 0
  out$categories <- sets
  out
}

#' @export
as_mivra_model.xgb.Booster <- function(model, ..., class = NULL) {
  check_dots_empty(...)
  select_class(xgboost_model(model), class)
}

# Feature names the R object of a booster keeps besides its JSON (xgboost 1.x
# stores them there only); NULL when it has none.
xgb_booster_names <- function(model) {
  names <- if (is.list(model)) model$feature_names else NULL
  if (is.character(names) && length(names) && !anyNA(names)) names else NULL
}

`%||%` <- function(a, b) if (is.null(a)) b else a
