# mivra_shap() and mivra_rsq() on a symmetric model (random trees of
# bench/symmetric_trees.R), through the engine's per-leaf kernel, against the
# symmetric reference routines called directly (.Call of the TreeSHAP matrix
# and of the fast R-squared sums with per-row spreads, on input prepared
# beforehand). CPU seconds, best of 3, side by side, one thread.
#   Rscript bench/symmetric_engine.R [lib] [rows] [trees] [depth] [features]
# Defaults: 100,000 rows x 500 trees of depth 6 over 20 features.
args <- commandArgs(trailingOnly = TRUE)
arg <- function(i, default) if (length(args) >= i) args[[i]] else default
lib <- arg(1, "build/dev/lib")
n <- as.integer(arg(2, 100000))
n_trees <- as.integer(arg(3, 500))
depth <- as.integer(arg(4, 6))
p <- as.integer(arg(5, 20))
library(mivra, lib.loc = lib)
options(cli.progress_show_after = Inf)  # no progress bars between the figures

set.seed(1)
x <- matrix(0, n, p)
for (j in seq_len(p)) x[, j] <- rnorm(n)
y <- x[, 1] - 0.5 * x[, 2] + rnorm(n)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "symmetric_trees.R"))
model <- symmetric_trees_model(lapply(seq_len(n_trees), function(i) sym_tree(depth, p)), p)
input <- mivra:::symmetric_input(model, x)

cpu <- function(fn) {
  best <- Inf
  for (k in 1:3) {
    invisible(gc())
    t <- system.time(res <- fn())
    best <- min(best, t[["user.self"]] + t[["sys.self"]])
  }
  list(seconds = best, result = res)
}

shap_engine <- cpu(function() mivra_shap(model, x, threads = 1))
shap_ref <- cpu(function() .Call("_mivra_catboost_t0_grouped_fast", input, model$trees,
                                 PACKAGE = "mivra"))
rsq_engine <- cpu(function() mivra_rsq(model, x, y, threads = 1))
rsq_ref <- cpu(function() .Call("_mivra_catboost_mivra_r2_fast", input, y, model$trees,
                                model$base_score, TRUE, PACKAGE = "mivra"))

cat(sprintf("%d rows x %d trees of depth %d over %d features, one thread\n", n, n_trees, depth, p))
cat(sprintf("%-12s %10s %12s %8s %14s\n", "", "engine s", "reference s", "ratio", "max rel diff"))
row <- function(what, e, r, diff) {
  cat(sprintf("%-12s %10.3f %12.3f %8.2f %14.2e\n", what, e$seconds, r$seconds,
              e$seconds / r$seconds, diff))
}
rel <- function(a, b) max(abs(a - b)) / max(abs(b))
row("mivra_shap", shap_engine, shap_ref, rel(unclass(shap_engine$result), shap_ref$result))
row("mivra_rsq", rsq_engine, rsq_ref,
    rel(unname(rsq_engine$result$loss_sum), rsq_ref$result$loss_sum))
