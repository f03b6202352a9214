# Time of _mivra_T2_ol2d and _mivra_T2 on the same random full trees of
# depth 4, 6 and 8 over 10 features and the same rows of continuous data
# (path patterns nearly all distinct), their ratio, and the largest
# difference between the two results relative to each row's scale. Prints
# figures only; run against an installed package, e.g.
#   Rscript bench/general_t2_ol2d.R build/dev/lib            # 1500 rows
#   Rscript bench/general_t2_ol2d.R build/dev/lib 500 4,6    # 500 rows, depths 4 and 6
args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 0) .libPaths(c(args[[1]], .libPaths()))
library(mivra)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), "general_trees.R"))

set.seed(1)
p <- 10L
n <- if (length(args) > 1) as.integer(args[[2]]) else 1500L
x <- matrix(rnorm(n * p), n, p)
tabs <- mivra:::mivra_tables(p)
depths <- if (length(args) > 2) as.integer(strsplit(args[[3]], ",")[[1]]) else c(4L, 6L, 8L)
call_routine <- function(name, tree) .Call(name, x, tree, tabs$V, tabs$Z, FALSE, PACKAGE = "mivra")
for (depth in depths) {
  tree <- full_tree(depth, p)
  t_ol2d <- system.time(a <- call_routine("_mivra_T2_ol2d", tree))[["elapsed"]]
  t_t2 <- system.time(b <- call_routine("_mivra_T2", tree))[["elapsed"]]
  scale <- pmax(apply(abs(b), 1, max), 1e-300)
  cat(sprintf(paste0("depth %d: %d leaves, %d rows, %d distinct patterns: T2_ol2d %.3f s, ",
                     "T2 %.3f s, T2/T2_ol2d %.1f, max row-relative difference %.1e\n"),
              depth, 2^depth, n, pattern_count(x, tree), t_ol2d, t_t2, t_t2 / t_ol2d,
              max(abs(a - b) / scale)))
}
