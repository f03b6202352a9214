# Rows per second of _mivra_T2 on random full trees of depth 3, 6 and 8 over
# 10 features and 10,000 rows of continuous data (path patterns nearly all
# distinct). Prints figures only; run against an installed package, e.g.
#   Rscript bench/general_t2.R build/dev/lib        # depths 3, 6 and 8
#   Rscript bench/general_t2.R build/dev/lib 6      # only depth 6
args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 0) .libPaths(c(args[[1]], .libPaths()))
library(mivra)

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

set.seed(1)
p <- 10L
n <- 10000L
x <- matrix(rnorm(n * p), n, p)
tabs <- mivra_tables(p)
depths <- if (length(args) > 1) as.integer(strsplit(args[[2]], ",")[[1]]) else c(3L, 6L, 8L)
for (depth in depths) {
  tree <- full_tree(depth, p)
  t <- system.time(res <- .Call("_mivra_T2", x, tree, tabs$V, tabs$Z, FALSE, PACKAGE = "mivra"))[["elapsed"]]
  cat(sprintf("depth %d: %d splits, %d leaves, %d features split on, %d rows, %d distinct patterns: %.3f s, %.0f rows/s\n",
              depth, 2^depth - 1, 2^depth, length(unique(tree$feature[tree$feature >= 0])), n,
              pattern_count(x, tree), t, n / t))
}
