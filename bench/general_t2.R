# Rows per second of _mivra_T2 on random full trees of depth 3, 6 and 8 over
# 10 features and 10,000 rows of continuous data (path patterns nearly all
# distinct). Prints figures only; run against an installed package, e.g.
#   Rscript bench/general_t2.R build/dev/lib        # depths 3, 6 and 8
#   Rscript bench/general_t2.R build/dev/lib 6      # only depth 6
args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 0) .libPaths(c(args[[1]], .libPaths()))
library(mivra)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), "general_trees.R"))

set.seed(1)
p <- 10L
n <- 10000L
x <- matrix(rnorm(n * p), n, p)
tabs <- mivra:::mivra_tables(p)
depths <- if (length(args) > 1) as.integer(strsplit(args[[2]], ",")[[1]]) else c(3L, 6L, 8L)
for (depth in depths) {
  tree <- full_tree(depth, p)
  t <- system.time(res <- .Call("_mivra_T2", x, tree, tabs$V, tabs$Z, FALSE, PACKAGE = "mivra"))[["elapsed"]]
  cat(sprintf("depth %d: %d splits, %d leaves, %d features split on, %d rows, %d distinct patterns: %.3f s, %.0f rows/s\n",
              depth, 2^depth - 1, 2^depth, length(unique(tree$feature[tree$feature >= 0])), n,
              pattern_count(x, tree), t, n / t))
}
