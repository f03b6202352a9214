# CPU seconds of the log-loss shares of a gbm bernoulli classifier, side by
# side: each tree's game in order from exact tables and sampled, the
# whole-model game, and the symmetric rule over trees (sampled orders);
# with the Monte Carlo error of the sampled ones against the standard
# error over rows.
#
#   Rscript bench/logit_games.R
#   P=10 DEPTH=14 TREES=50 Rscript bench/logit_games.R
#
# Environment: MIVRA_LIB (a library holding mivra), P (features, default
# 10), DEPTH (gbm's interaction.depth, default 6), TREES (default 100), ROWS
# (training rows, also the rows decomposed; default 2000), REPEATS (best
# of, default 3). Data: independent standard normal features, y drawn from
# a logistic model of a few nonlinear terms. Everything runs on one thread.
# Prints figures only.

lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(mivra); library(gbm) })
options(cli.progress_show_after = Inf)
env_int <- function(name, default) as.integer(Sys.getenv(name, default))
p <- env_int("P", "10")
depth <- env_int("DEPTH", "6")
trees <- env_int("TREES", "100")
rows <- env_int("ROWS", "2000")
repeats <- env_int("REPEATS", "3")

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), "cpu_time.R"))

set.seed(p)
x <- as.data.frame(matrix(rnorm(rows * p), rows, p))
eta <- 1.2 * x[[1]] - (x[[2]] > 0) + 0.8 * x[[1]] * x[[3]] + 0.5 * sin(2 * x[[4]])
d <- cbind(x, y = rbinom(rows, 1, plogis(eta)))
fit <- gbm(y ~ ., data = d, distribution = "bernoulli", n.trees = trees,
           interaction.depth = depth, shrinkage = 0.1, bag.fraction = 1)
model <- gbm_model(fit)
y <- d$y
players <- vapply(model$trees, function(t) length(unique(t$feature[t$children_left >= 0])), 1L)
cat(sprintf("gbm bernoulli: %d trees of depth %d over %d features, %d rows; players per tree: max %d, mean %.1f\n",
            trees, depth, p, rows, max(players), mean(players)))

runs <- list(
  "in order, exact" = function() mivra_rsq(model, x, y, method = "exact", threads = 1),
  "in order, sampled" = function() mivra_rsq(model, x, y, method = "sampled", threads = 1),
  "in order, auto" = function() mivra_rsq(model, x, y, threads = 1),
  "whole-model game" = function() mivra_rsq(model, x, y, game = "model", threads = 1),
  "symmetric rule" = function() mivra_rsq(model, x, y, trees = "symmetric", threads = 1)
)
if (max(players) > 12) runs[["in order, exact"]] <- NULL
base <- NULL
for (name in names(runs)) {
  r <- cpu_best(runs[[name]](), repeats)
  if (is.null(base)) base <- r$cpu
  res <- r$value
  cat(sprintf("%-18s %7.2f s CPU (x%5.2f)  pseudo-R2 %.4f  sampled trees %3d, pairs %2d, max mc_se / se %.3f\n",
              name, r$cpu, r$cpu / base, res$model_rsq, as.integer(res$sampled_trees),
              as.integer(res$pairs), max(res$mc_se / res$se)))
}
