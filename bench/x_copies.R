# Peak memory of one mivra_shap call on a large x (rows x the diabetes
# model's 10 features), to count the copies of x a call makes. Run it under
# /usr/bin/time -v, once per build, and compare "Maximum resident set size"
# with the size of x printed here:
#
#   MIVRA_LIB=... ROWS=1000000 /usr/bin/time -v Rscript bench/x_copies.R
lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mivra))
rows <- as.integer(Sys.getenv("ROWS", "1000000"))
model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
set.seed(1)
x <- matrix(rnorm(rows * model$n_features), rows, model$n_features,
            dimnames = list(NULL, model$feature_names))
invisible(gc(reset = TRUE))
base <- sum(gc()[, 2])
t <- system.time(s <- mivra_shap(model, x))
used <- gc()
cat(sprintf("x: %.0f MB; result: %.0f MB; R heap peak above the start: %.0f MB; %.1f s\n",
            object.size(x) / 2^20, object.size(s) / 2^20, sum(used[, 6]) - base, t[["elapsed"]]))
