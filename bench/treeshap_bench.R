# TreeSHAP over all trees of an xgboost model: this package (one
# _mivra_compute_treeshap call per tree, looped from R) against xgboost's
# pred_contribs on one thread, timed inside its own Python process.
#
#   Rscript bench/treeshap_bench.R [library]
#
# Runs on the test fixture model (50 trees, depth <= 6, 200 rows) and on a
# larger model made the same way (200 trees, depth 6, 5,000 rows of
# Friedman's synthetic data), which it trains with Debian's python3-xgboost
# into build/bench/. Prints the best of several runs for each side.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1]] else "build/dev/lib"
.libPaths(c(lib, .libPaths()))
library(mivra)
python <- "/usr/bin/python3"

source("tests/testthat/helper-routines.R")
source("tests/testthat/helper-treeshap.R")
source("tests/testthat/helper-xgboost.R")

best_time <- function(f, repeats) {
  min(vapply(seq_len(repeats), function(i) system.time(f())[["elapsed"]], 0))
}

bench_model <- function(label, dir, repeats) {
  fixture_path <<- function(name) file.path(dir, name)
  fx <- read_xgb_fixture()
  run <- function() Reduce(`+`, lapply(fx$trees, function(tree) treeshap(fx$x, tree)))
  phi <- run()
  ours <- best_time(run, repeats)
  theirs <- as.numeric(system2(python, c("bench/time_xgb_contribs.py", file.path(dir, "xgb_model.json"),
                                         file.path(dir, "xgb_rows.csv"), repeats), stdout = TRUE))
  cat(sprintf("%-44s mivra %9.4f s   xgboost (1 thread) %9.4f s   ratio %6.2f   max |diff| %.1e\n",
              label, ours, theirs, ours / theirs, max(abs(phi - fx$contribs[, seq_len(ncol(fx$x))]))))
}

bench_model(sprintf("fixture: 50 trees, depth <= 6, 200 rows"), "tests/testthat/fixtures", 20)

large <- "build/bench/large"
if (!file.exists(file.path(large, "xgb_model.json"))) {
  status <- system2(python, c("tools/make_xgb_fixtures.py", "--out", large, "--data", "friedman",
                              "--train-rows", 5000, "--rows", 5000, "--trees", 200, "--depth", 6))
  if (status != 0) stop("training the large model failed")
}
bench_model("large: 200 trees, depth 6, 5,000 rows", large, 3)
