#' Model from an XGBoost regression booster
#'
#' Reads a `gbtree` booster with objective `reg:squarederror` saved as JSON
#' (`xgb.save(model, "m.json")` in R, `save_model("m.json")` in Python). A row
#' goes left when its value is below the threshold in single precision; a
#' missing value follows the node's default direction. Nodes that xgboost
#' pruned but kept in the file (unreachable from the root) are dropped.
#' UBJSON files (`.ubj`, XGBoost's binary JSON) and trees with categorical
#' splits are refused.
#'
#' @param model Path to the JSON file, the JSON text, a raw vector holding it,
#'   or an `xgb.Booster` (needs the xgboost package; its feature names are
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
      stop("Reading an xgb.Booster needs the xgboost package.", call. = FALSE)
    }
    booster_names <- xgb_booster_names(model)
    model <- xgboost::xgb.save.raw(model, raw_format = "json")
  }
  json <- read_model_json(model, "XGBoost", binary_message = paste0(
    "XGBoost UBJSON model files are not supported; save the model as JSON (a file name ending ",
    "in .json): xgb.save(model, \"model.json\") in R, save_model(\"model.json\") in Python, ",
    "or xgb.save.raw(model, raw_format = \"json\") for a raw vector."))
  what <- "XGBoost"
  learner <- json_field(json, "learner", what)
  objective <- json_field(learner, c("objective", "name"), what)
  if (!identical(objective, "reg:squarederror")) {
    stop("XGBoost objective '", objective, "' is not supported; only reg:squarederror ",
         "regression models are.", call. = FALSE)
  }
  booster <- json_field(learner, c("gradient_booster", "name"), what)
  if (!identical(booster, "gbtree")) {
    stop("XGBoost booster '", booster, "' is not supported; only gbtree is.", call. = FALSE)
  }
  param <- json_field(learner, "learner_model_param", what)
  targets <- max(as.integer(param$num_target %||% "1"), as.integer(param$num_class %||% "0"))
  if (targets > 1L) stop("Multi-output XGBoost models are not supported.", call. = FALSE)
  p <- as.integer(json_field(param, "num_feature", what))
  base <- parse_base_score(json_field(param, "base_score", what))
  trees <- json_field(learner, c("gradient_booster", "model", "trees"), what)
  trees <- lapply(seq_along(trees), function(t) xgboost_tree(trees[[t]], t))
  names <- unlist(learner$feature_names)
  if (!length(names)) names <- booster_names
  # Without names in the file (models trained on bare arrays), the model is
  # unnamed and a named `x` is matched only on request.
  new_mivra_model("general", trees, base, rep(1, length(trees)),
                  if (length(names) == p) names else NULL, p, source = "XGBoost",
                  rule = "float_lt")
}

# "5E-1" or the bracketed form "[5E-1]".
parse_base_score <- function(s) {
  v <- suppressWarnings(as.numeric(gsub("^\\s*\\[|\\]\\s*$", "", as.character(s))))
  if (length(v) != 1L || !is.finite(v)) {
    stop("XGBoost base_score '", s, "' is not a single number.", call. = FALSE)
  }
  v
}

xgboost_tree <- function(tree, t) {
  need <- c("left_children", "right_children", "split_indices", "split_conditions",
            "default_left", "sum_hessian")
  miss <- setdiff(need, names(tree))
  if (length(miss)) tree_error(t, "XGBoost tree lacks ", paste(miss, collapse = ", "), ".")
  if (any(unlist(tree$split_type) != 0L) || length(unlist(tree$categories))) {
    tree_error(t, "categorical splits are not supported; train the model on numeric features ",
               "(e.g. one-hot encoded categories) to use it here.")
  }
  cl <- as.integer(unlist(tree$left_children))
  # Pruned nodes stay in xgboost's arrays, cut off from the root; they are
  # dropped here so that they count nowhere (expectations, covers, routing).
  compact_general_tree(list(
    children_left = cl, children_right = as.integer(unlist(tree$right_children)),
    feature = as.integer(unlist(tree$split_indices)),
    threshold = as_float32(as.double(unlist(tree$split_conditions))),
    value = as.double(unlist(tree$split_conditions)),
    cover = as.double(unlist(tree$sum_hessian)),
    default_left = as.logical(as.integer(unlist(tree$default_left)))))
}

# Feature names the R object of a booster keeps besides its JSON (xgboost 1.x
# stores them there only); NULL when it has none.
xgb_booster_names <- function(model) {
  names <- if (is.list(model)) model$feature_names else NULL
  if (is.character(names) && length(names) && !anyNA(names)) names else NULL
}

`%||%` <- function(a, b) if (is.null(a)) b else a
