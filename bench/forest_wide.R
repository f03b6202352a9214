# CPU seconds of mivra_shap and mivra_rsq on default ranger regression
# forests over many features, where exact squares are out of reach and the
# deep trees are sampled; and how large the Monte Carlo error is against the
# standard error over rows.
#
#   Rscript bench/forest_wide.R            # p = 20 and 50
#   P=20 TREES=100 Rscript bench/forest_wide.R
#
# Environment: MIVRA_LIB (a library holding mivra), P (feature counts,
# comma-separated; default "20,50"), TREES (default 500), TRAIN (training
# rows, default 5000), ROWS (evaluated rows, default 1000), REPEATS (best of,
# default 3). Data: independent standard normal features; y is a sum of a
# few nonlinear terms plus noise. Everything runs on one thread. Prints
# figures only.

lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(mivra); library(ranger) })
options(cli.progress_show_after = Inf)
env_int <- function(name, default) as.integer(Sys.getenv(name, default))
ps <- as.integer(strsplit(Sys.getenv("P", "20,50"), ",")[[1]])
trees <- env_int("TREES", "500")
train_n <- env_int("TRAIN", "5000")
rows <- env_int("ROWS", "1000")
repeats <- env_int("REPEATS", "3")

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), "cpu_time.R"))

for (p in ps) {
  set.seed(p)
  n <- train_n + rows
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, sprintf("v%02d", seq_len(p))))
  y <- x[, 1] + sin(2 * x[, 2]) + x[, 3] * x[, 4] + 0.5 * abs(x[, 5]) + rnorm(n, sd = 0.5)
  train <- seq_len(train_n)
  fit <- ranger(x = x[train, ], y = y[train], num.trees = trees, num.threads = 1, seed = 1)
  build <- system.time(model <- ranger_model(fit, x[train, ]))
  ev <- x[-train, ]
  ey <- y[-train]
  shap <- cpu_best(mivra_shap(model, ev, threads = 1), repeats)
  rsq <- cpu_best(mivra_rsq(model, ev, ey, threads = 1), repeats)
  r <- rsq$value
  row_se <- sqrt(pmax(r$se^2 - r$mc_se^2, 0))
  used <- row_se > 0
  cat(sprintf(paste0("p = %d, %d trees (%.0f leaves per tree), %d rows: ranger_model %.1f s; ",
                     "mivra_shap %.2f s; mivra_rsq %.2f s (%.2fx); %d of %d trees sampled with %d ",
                     "pair(s); max mc_se / row se %.3f; model R2 %.3f, sum of shares %.3f\n"),
              p, trees, mean(vapply(model$trees, function(t) sum(t$children_left < 0), 0)), rows,
              build[["user.self"]] + build[["sys.self"]], shap$cpu, rsq$cpu, rsq$cpu / shap$cpu,
              r$sampled_trees, r$n_trees, r$pairs, max(r$mc_se[used] / row_se[used]), r$model_rsq,
              sum(r$rsq)))
}
