# Trees and helpers shared by the general-tree benchmarks.

# A full tree of the given depth over p features, random thresholds and weights.
full_tree <- function(depth, p) {
  internal <- 2^depth - 1
  nc <- 2^(depth + 1) - 1
  v <- seq_len(nc) - 1L
  is_internal <- v < internal
  list(children_left = ifelse(is_internal, 2L * v + 1L, -1L),
       children_right = ifelse(is_internal, 2L * v + 2L, -1L),
       feature = ifelse(is_internal, sample.int(p, nc, replace = TRUE) - 1L, -2L),
       feature_uniq = seq_len(p) - 1L,
       threshold = ifelse(is_internal, rnorm(nc), -2),
       sample_weight = runif(nc, 0.4, 2.5), init_prediction = rnorm(nc),
       default_left = runif(nc) < 0.5, xgboost_split = FALSE,
       max_depth = as.integer(depth), node_count = as.integer(nc))
}

pattern_count <- function(x, tree) {
  internal <- which(tree$children_left >= 0)
  bits <- vapply(internal, function(k) tree$threshold[k] >= x[, tree$feature[k] + 1], logical(nrow(x)))
  nrow(unique(matrix(bits, nrow(x))))
}

