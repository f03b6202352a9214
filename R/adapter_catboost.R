#' Model from a CatBoost regression model
#'
#' Reads a model saved with `save_model(..., format = "json")`: symmetric
#' trees over numeric features with the RMSE loss. A row goes right at a
#' split when its value is above the border in single precision; missing
#' values go left, or right for features with the "Max" treatment.
#'
#' @param model Path to the JSON file, the JSON text or a raw vector.
#' @return A `mivra_model`.
#' @examples
#' # A CatBoost model over two features with two symmetric trees, in the
#' # layout of save_model(format = "json") (other fields of the file are not
#' # needed). Feature "b" sends missing values right ("Max").
#' json <- '{
#'   "features_info": {"float_features": [
#'     {"feature_index": 0, "feature_id": "a", "nan_value_treatment": "Min"},
#'     {"feature_index": 1, "feature_id": "b", "nan_value_treatment": "Max"}]},
#'   "oblivious_trees": [
#'     {"splits": [{"border": 0.5, "float_feature_index": 0, "split_type": "FloatFeature"}],
#'      "leaf_values": [-1, 1], "leaf_weights": [60, 40]},
#'     {"splits": [{"border": 0.2, "float_feature_index": 1, "split_type": "FloatFeature"},
#'                 {"border": 0.5, "float_feature_index": 0, "split_type": "FloatFeature"}],
#'      "leaf_values": [0.5, -1, 1, 2], "leaf_weights": [20, 40, 15, 25]}],
#'   "scale_and_bias": [1, [2]]
#' }'
#' model <- catboost_model(json)
#' model
#' set.seed(1)
#' x <- cbind(a = runif(200), b = c(NA, runif(199)))
#' y <- predict(model, x) + rnorm(200, sd = 0.5)
#' mivra_rsq(model, x, y)
#' @export
catboost_model <- function(model) {
  json <- read_model_json(model, "CatBoost")
  what <- "CatBoost"
  if (!is.null(json$trees) && is.null(json$oblivious_trees)) {
    abort("CatBoost models with non-symmetric trees are not supported.",
          class = "mivra_unsupported_error")
  }
  loss <- json$model_info$params$loss_function$type
  if (!is.null(loss) && !identical(loss, "RMSE")) {
    abort("CatBoost loss '", loss, "' is not supported; only RMSE regression models are.",
          class = "mivra_unsupported_error")
  }
  info <- json_field(json, "features_info", what)
  if (length(info$categorical_features) || length(info$text_features) ||
      length(info$embedding_features)) {
    abort("CatBoost models with categorical, text or embedding features are not supported.",
          class = "mivra_unsupported_error")
  }
  ff <- json_field(info, "float_features", what)
  index <- vapply(ff, function(f) as.integer(f$feature_index %||% NA), 1L)
  p <- length(ff)
  if (anyNA(index) || !setequal(index, seq_len(p) - 1L)) {
    abort("CatBoost float features must be numbered 0..", p - 1L, ".", class = "mivra_model_error")
  }
  nan_right <- logical(p)
  nan_right[index + 1L] <- vapply(ff, function(f) identical(f$nan_value_treatment, "Max"), TRUE)
  names <- vapply(ff, function(f) as.character(f$feature_id %||% ""), "")
  names <- if (all(nzchar(names))) names[order(index)] else NULL
  sb <- json$scale_and_bias %||% list(1, list(0))
  scale <- as.double(sb[[1]])
  bias <- as.double(unlist(sb[[2]]))
  if (length(bias) > 1L) abort("Multi-output CatBoost models are not supported.",
                               class = "mivra_unsupported_error")
  if (!length(bias)) bias <- 0
  trees <- json_field(json, "oblivious_trees", what)
  trees <- lapply(seq_along(trees), function(t) catboost_tree(trees[[t]], t, scale))
  new_mivra_model("symmetric", trees, bias, rep(1, length(trees)), names, p,
                  source = "CatBoost", nan_right = nan_right)
}

# Heap layout of one symmetric tree. CatBoost's leaf index sets bit k for
# splits[k], least significant first, so heap level k (the most significant
# bit) is splits[D - 1 - k] and leaf c of the heap is leaf_values[c].
catboost_tree <- function(tree, t, scale) {
  splits <- tree$splits %||% list()
  d <- length(splits)
  types <- vapply(splits, function(s) as.character(s$split_type %||% "FloatFeature"), "")
  if (any(types != "FloatFeature")) tree_error(t, "only numeric (FloatFeature) splits are supported.")
  values <- as.double(unlist(tree$leaf_values))
  weights <- as.double(unlist(tree$leaf_weights))
  if (length(values) > 2^d && length(values) %% 2^d == 0) {
    tree_error(t, "multi-output leaves are not supported.")
  }
  if (length(values) != 2^d) {
    tree_error(t, "has ", length(values), " leaf values; a tree with ", d, " split(s) needs ",
               2^d, ".")
  }
  if (length(weights) != 2^d) {
    tree_error(t, "has ", length(weights), " leaf weights; a tree with ", d, " split(s) needs ",
               2^d, ".")
  }
  for (k in seq_len(d)) {
    for (key in c("border", "float_feature_index")) {
      v <- splits[[k]][[key]]
      if (!is.numeric(v) || length(v) != 1L || is.na(v)) {
        tree_error(t, "split ", k - 1L, " lacks a numeric ", key, ".")
      }
    }
  }
  level <- rev(splits)
  feature <- vapply(level, function(s) as.integer(s$float_feature_index), 1L)
  border <- vapply(level, function(s) as.double(s$border), 0)
  heap_tree(feature, as_float32(border), values * scale, weights)
}

# Complete heap-ordered tree from per-level splits and per-leaf values and
# covers; internal covers are sums of their children's.
heap_tree <- function(feature, border, leaf_values, leaf_covers) {
  d <- length(feature)
  n_internal <- 2^d - 1
  m <- 2^(d + 1) - 1
  level <- if (d > 0) rep(seq_len(d), 2^(seq_len(d) - 1)) else integer()
  cover <- c(numeric(n_internal), leaf_covers)
  for (v in rev(seq_len(n_internal))) cover[v] <- cover[2 * v] + cover[2 * v + 1]
  idx <- seq_len(m) - 1L
  internal <- idx < n_internal
  list(children_left = as.integer(ifelse(internal, 2L * idx + 1L, -1L)),
       children_right = as.integer(ifelse(internal, 2L * idx + 2L, -1L)),
       feature = as.integer(c(feature[level], rep(0L, 2^d))) ,
       threshold = c(border[level], rep(0, 2^d)),
       n_node_samples = cover, value = c(numeric(n_internal), leaf_values),
       max_depth = as.integer(d), node_count = as.integer(m))
}
