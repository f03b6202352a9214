# CPU seconds of mivra_shap and mivra_rsq on a ranger probability forest of
# five classes read for all of them (the pooled Brier skill score), and
# their ratio; beside them the same two verbs on the forest read for one
# class (today's one-output reading of the same trees), whose ratio is that
# of the engine's kernels on these trees.
#
#   Rscript bench/multiclass_forest.R
#   TREES=100 ROWS=500 Rscript bench/multiclass_forest.R
#
# Environment: MIVRA_LIB (a library holding mivra), P (features, default
# 20), TREES (default 500), TRAIN (training rows, default 2000), ROWS
# (evaluated rows, default 1000), DEPTH (ranger's max.depth, default 0: no
# limit), REPEATS (best of, default 2). Data: independent standard normal
# features; the class is the fifth of a noisy score it falls into. One
# thread throughout. Prints figures only.

lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(mivra); library(ranger) })
options(cli.progress_show_after = Inf)
env_int <- function(name, default) as.integer(Sys.getenv(name, default))
p <- env_int("P", "20")
trees <- env_int("TREES", "500")
train_n <- env_int("TRAIN", "2000")
rows <- env_int("ROWS", "1000")
depth <- env_int("DEPTH", "0")
repeats <- env_int("REPEATS", "2")

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), "cpu_time.R"))

set.seed(5)
n <- train_n + rows
x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, sprintf("v%02d", seq_len(p))))
score <- x[, 1] + sin(2 * x[, 2]) + x[, 3] * x[, 4] + 0.5 * abs(x[, 5]) + rnorm(n, sd = 0.5)
y <- cut(score, stats::quantile(score, 0:5 / 5), include.lowest = TRUE,
         labels = c("a", "b", "c", "d", "e"))
train <- seq_len(train_n)
fit <- ranger(x = x[train, ], y = y[train], probability = TRUE, num.trees = trees,
              max.depth = if (depth > 0) depth, num.threads = 1, seed = 1)
build <- system.time(model <- ranger_model(fit, x[train, ]))
ev <- x[-train, ]
ey <- y[-train]
shap <- cpu_best(mivra_shap(model, ev, threads = 1), repeats)
rsq <- cpu_best(mivra_rsq(model, ev, ey, threads = 1), repeats)
r <- rsq$value
one <- ranger_model(fit, x[train, ], class = "c")
shap1 <- cpu_best(mivra_shap(one, ev, threads = 1), repeats)
rsq1 <- cpu_best(mivra_rsq(one, ev, ey, threads = 1), repeats)
cat(sprintf(paste0("5-class ranger probability forest: %d trees (%d record trees), %d features, ",
                   "%d rows, mean %.0f nodes per tree; conversion %.2f s elapsed\n"),
            trees, length(model$trees), p, rows,
            mean(vapply(model$trees, function(t) length(t$children_left), 1)), build[["elapsed"]]))
cat(sprintf("mivra_shap  %.3f s CPU\nmivra_rsq   %.3f s CPU (%d of %d record trees sampled, %d pair(s))\n",
            shap$cpu, rsq$cpu, r$sampled_trees, r$n_trees, r$pairs))
cat(sprintf("rsq / shap  %.2f\n", rsq$cpu / shap$cpu))
cat(sprintf("one class (\"c\"): mivra_shap %.3f s, mivra_rsq %.3f s CPU, rsq / shap %.2f\n",
            shap1$cpu, rsq1$cpu, rsq1$cpu / shap1$cpu))
cat(sprintf("pooled Brier skill score %.4f = sum of shares %.4f + unattributed %.2e; max mc_se/se %.3f\n",
            r$model_rsq, sum(r$rsq), r$unattributed, max(r$mc_se / pmax(r$se, 1e-300))))
