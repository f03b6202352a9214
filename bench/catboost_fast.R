# Fast CatBoost R-squared routine against the leaf-cached one on 100,000 rows
# x 500 trees of depth 6 over 50 features: time (best of 3) and the peak
# memory a call adds to the process.
#   Rscript bench/catboost_fast.R [lib] [routine]
# routine: all (times of the three calls and their ratios, the default), one
# of fast, fast_sd, cached (one call only, for a per-process peak), or setup
# (the data and model only, the baseline of the per-process peaks).
# The peak is the rise of the resident-set high-water mark (VmHWM) over the
# resident size before the call, reset through /proc/self/clear_refs first.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/dev/lib"
routine <- if (length(args) >= 2) args[[2]] else "all"
library(mivra, lib.loc = lib)

set.seed(1)
n <- 100000L; p <- 50L; n_trees <- 500L; depth <- 6L
# Filled column by column, so the set-up never holds a second n x p copy.
x <- matrix(0, n, p)
for (j in seq_len(p)) x[, j] <- rnorm(n)
y <- x[, 1] - 0.5 * x[, 2] + rnorm(n)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), "symmetric_trees.R"))
model <- lapply(seq_len(n_trees), function(i) sym_tree(depth, p))

calls <- list(
  fast = function() .Call("_mivra_catboost_mivra_r2_fast", x, y, model, 0, FALSE, PACKAGE = "mivra"),
  fast_sd = function() .Call("_mivra_catboost_mivra_r2_fast", x, y, model, 0, TRUE, PACKAGE = "mivra"),
  cached = function() .Call("_mivra_catboost_mivra_r2_leaf_cached_nogroup", x, y, model, 0,
                            PACKAGE = "mivra"))

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
peak_rise_mb <- function(fn) {
  invisible(gc())
  before <- status_kb("VmRSS")
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  if (!reset) return(NA_real_)
  res <- fn()
  (status_kb("VmHWM") - before) / 1024
}

cat(sprintf("rows %d, trees %d, depth %d, features %d\n", n, n_trees, depth, p))
if (routine == "all") {
  time_best <- function(fn, reps = 3) {
    min(vapply(seq_len(reps), function(i) system.time(fn())[["elapsed"]], 0))
  }
  a <- calls$fast(); b <- calls$cached()
  cat(sprintf("largest |loss_sum| difference fast vs leaf-cached: %.3g (largest |loss_sum| %.3g)\n",
              max(abs(a$loss_sum - b$loss_sum)), max(abs(b$loss_sum))))
  t <- vapply(calls, time_best, 0)
  peak <- vapply(calls, peak_rise_mb, 0)
  for (name in names(calls)) {
    cat(sprintf("%-8s %7.3f s  %6.2f x leaf-cached time  peak rise %7.1f MB\n", name, t[[name]],
                t[[name]] / t[["cached"]], peak[[name]]))
  }
  cat(sprintf("leaf-cached / fast time: %.2f\n", t[["cached"]] / t[["fast"]]))
} else if (routine == "setup") {
  cat("setup only\n")
} else {
  elapsed <- system.time(peak <- peak_rise_mb(calls[[routine]]))[["elapsed"]]
  cat(sprintf("%-8s %7.3f s  peak rise %7.1f MB\n", routine, elapsed, peak))
}
