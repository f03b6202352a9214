# Rows per second of the two CatBoost routines on 100,000 rows x 200 trees of
# depth 6 over 50 features. Usage: Rscript bench/catboost_routines.R [lib]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1]] else "build/dev/lib"
library(mivra, lib.loc = lib)

set.seed(1)
n <- 100000L; p <- 50L; n_trees <- 200L; depth <- 6L
x <- matrix(rnorm(n * p), n, p)
y <- x[, 1] - 0.5 * x[, 2] + rnorm(n)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), "symmetric_trees.R"))
model <- lapply(seq_len(n_trees), function(i) sym_tree(depth, p))

time_best <- function(expr_fn, reps = 3) {
  min(vapply(seq_len(reps), function(i) system.time(expr_fn())[["elapsed"]], 0))
}
t_t0 <- time_best(function() .Call("_mivra_catboost_t0_grouped_fast", x, model, PACKAGE = "mivra"))
t_r2 <- time_best(function() .Call("_mivra_catboost_mivra_r2_leaf_cached_nogroup", x, y, model, 0,
                                   PACKAGE = "mivra"))
cat(sprintf("rows %d, trees %d, depth %d, features %d\n", n, n_trees, depth, p))
cat(sprintf("catboost_t0_grouped_fast:              %.3f s, %.0f rows/s\n", t_t0, n / t_t0))
cat(sprintf("catboost_mivra_r2_leaf_cached_nogroup: %.3f s, %.0f rows/s\n", t_r2, n / t_r2))
