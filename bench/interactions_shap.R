# CPU seconds of mivra_shap(interactions = TRUE) side by side in one run with
# xgboost's pred_interactions and with mivra_shap, on an XGBoost regression
# model of 200 trees of depth 6 over 20 features (d6_p20 of
# bench/make_engine_models.py), 1,000 rows, one thread, best of 2; and the
# largest difference from xgboost's values (single precision).
#
#   Rscript bench/interactions_shap.R [DATA_DIR]
#
# DATA_DIR holds the model (trained there by bench/make_engine_models.py when
# missing; default a temporary directory). Environment: MIVRA_LIB, a library
# holding mivra (default: R's libraries); PYTHON, an interpreter with xgboost
# (default /usr/bin/python3); ROWS (default 1000); REPEATS (default 2).
# CPU = user + system seconds; xgboost's from bench/time_xgb_interactions.py
# (nthread = 1). Prints figures only.

args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args)) args[[1]] else tempfile("interactions_bench")
lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mivra))
options(cli.progress_show_after = Inf)  # no progress bar in the timings

python <- Sys.getenv("PYTHON", "/usr/bin/python3")
rows <- as.integer(Sys.getenv("ROWS", "1000"))
repeats <- as.integer(Sys.getenv("REPEATS", "2"))
bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[[1]])) else "bench"
})
source(file.path(bench_dir, "cpu_time.R"))

model_path <- file.path(data_dir, "d6_p20.json")
if (!file.exists(model_path)) {
  status <- system2(python, c(file.path(bench_dir, "make_engine_models.py"), data_dir, "d6_p20"),
                    stdout = FALSE)
  if (status != 0) stop("training the benchmark model failed")
}
x <- as.matrix(utils::read.csv(file.path(data_dir, "d6_p20_x.csv"), nrows = rows))
model <- xgboost_model(model_path)
# The model has no feature names: its columns are taken by position.
xm <- unname(x)
p <- ncol(xm)

shap <- cpu_best(mivra_shap(model, xm, threads = 1), repeats)
inter <- cpu_best(mivra_shap(model, xm, threads = 1, interactions = TRUE), repeats)

csv <- tempfile(fileext = ".csv")
out_csv <- tempfile(fileext = ".csv")
on.exit(unlink(c(csv, out_csv)))
utils::write.csv(xm, csv, row.names = FALSE)
xgb <- system2(python, c(file.path(bench_dir, "time_xgb_interactions.py"), model_path, csv,
                         repeats, out_csv), stdout = TRUE)
xgb <- as.numeric(strsplit(xgb[length(xgb)], " ")[[1]])
theirs <- as.matrix(utils::read.csv(out_csv, header = FALSE))
# xgboost's rows hold its (p + 1) x (p + 1) matrix row by row, the bias last.
values <- unclass(inter$value)
difference <- 0
for (j in seq_len(p)) {
  for (k in seq_len(p)) {
    difference <- max(difference, abs(values[, j, k] - theirs[, (j - 1) * (p + 1) + k]))
  }
}
scale <- max(abs(values))

cat(sprintf("SHAP interaction values; %s; load average %s\n", format(Sys.time(), "%Y-%m-%d %H:%M"),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
cat(sprintf("mivra from %s; 200 trees of depth 6 over %d features, %d rows, one thread, best of %d\n\n",
            find.package("mivra"), p, rows, repeats))
cat(sprintf("%-46s %9.3f s\n", "xgboost pred_interactions (CPU)", xgb[1]))
cat(sprintf("%-46s %9.3f s\n", "mivra_shap(interactions = TRUE) (CPU)", inter$cpu))
cat(sprintf("%-46s %9.3f s\n", "mivra_shap (CPU)", shap$cpu))
cat(sprintf("%-46s %9.4f (target <= 0.05)\n", "interactions / xgboost pred_interactions",
            inter$cpu / xgb[1]))
cat(sprintf("%-46s %9.2f\n", "interactions / mivra_shap", inter$cpu / shap$cpu))
cat(sprintf("%-46s %9.2g (largest value %.3g)\n", "largest difference from xgboost", difference, scale))
