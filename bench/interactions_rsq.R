# CPU seconds of mivra_rsq(interactions = TRUE) against mivra_rsq, one
# thread, best of REPEATS runs, side by side in one run:
# (a) 200 xgboost trees of depth 6 over 20 features (d6_p20 of
#     bench/make_engine_models.py), 1,000 rows; most of its trees split on
#     more than the 12 players of the interactions' subset tables, and take
#     the programs' route; also timed with the features in 10 groups of two
#     (the tables' route for most trees). mivra_rsq's "auto" samples most of
#     these trees, while the interactions compute every tree exactly;
# (b) the default ranger forest of diamonds (500 trees, 10,000 training
#     rows, 9 features as in bench/engine_ranger.R), 1,000 rows.
#
#   Rscript bench/interactions_rsq.R [DATA_DIR]
#
# DATA_DIR holds d6_p20.json, d6_p20_x.csv and d6_p20_y.csv; they are made
# there with /usr/bin/python3 bench/make_engine_models.py when missing.
# Environment: MIVRA_LIB, a library holding mivra (default: R's libraries);
# REPEATS (default 2). Prints figures only.

args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args)) args[[1]] else Sys.getenv("ENGINE_BENCH_DIR", "/tmp/engine_bench")
lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(mivra); library(ranger) })
options(cli.progress_show_after = Inf)
repeats <- as.integer(Sys.getenv("REPEATS", "2"))
bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[[1]])) else "bench"
})

source(file.path(bench_dir, "cpu_time.R"))

# Both calls on one model; the check: rows of the interactions sum to the shares.
compare <- function(label, model, x, y, ...) {
  plain <- cpu_best(mivra_rsq(model, x, y, threads = 1, ...), repeats)
  inter <- tryCatch(cpu_best(mivra_rsq(model, x, y, threads = 1, interactions = TRUE, ...), repeats),
                    mivra_unsupported_error = function(e) e)
  if (inherits(inter, "error")) {
    cat(sprintf("%-52s mivra_rsq %7.3f s; interactions refused: %s\n", label, plain$cpu,
                conditionMessage(inter)))
    return(invisible())
  }
  check <- max(abs(rowSums(inter$value$interactions) - inter$value$rsq))
  cat(sprintf("%-52s mivra_rsq %7.3f s; interactions %7.3f s; ratio %5.2f (target <= 5); max |row sum - share| %.1e\n",
              label, plain$cpu, inter$cpu, inter$cpu / plain$cpu, check))
}

cat(sprintf("mivra interaction shares of R-squared; %s; load average %s\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), readLines("/proc/loadavg", warn = FALSE)))
cat(sprintf("CPU seconds, one thread, best of %d\n\n", repeats))

# (a) xgboost, depth 6, 20 features.
json <- file.path(data_dir, "d6_p20.json")
if (!file.exists(json)) {
  status <- system2("/usr/bin/python3", c(file.path(bench_dir, "make_engine_models.py"), data_dir))
  if (status != 0) stop("bench/make_engine_models.py failed", call. = FALSE)
}
model <- xgboost_model(json)
x <- as.matrix(utils::read.csv(file.path(data_dir, "d6_p20_x.csv")))[1:1000, ]
y <- utils::read.csv(file.path(data_dir, "d6_p20_y.csv"))$y[1:1000]
width <- vapply(model$trees, function(t) length(unique(t$feature[t$children_left >= 0])), 0)
cat(sprintf("(a) 200 trees, depth 6, 20 features: features per tree %d to %d (median %g)\n",
            min(width), max(width), stats::median(width)))
compare("    features as players", model, x, y, by_position = TRUE)
groups <- split(seq_len(20), rep(seq_len(10), each = 2))
names(groups) <- paste0("g", seq_along(groups))
compare("    10 groups of two features", model, x, y, by_position = TRUE, groups = groups)

# (b) ranger on diamonds, as bench/engine_ranger.R makes it.
dia <- ggplot2::diamonds
features <- data.frame(carat = dia$carat, cut = as.integer(dia$cut),
                       color = as.integer(dia$color), clarity = as.integer(dia$clarity),
                       depth = dia$depth, table = dia$table, x = dia$x, y = dia$y, z = dia$z)
set.seed(20261216)
idx <- sample(nrow(dia), 11000)
train <- features[idx[1:10000], ]
fit <- ranger(x = train, y = dia$price[idx[1:10000]], num.trees = 500, seed = 1, num.threads = 1)
forest <- ranger_model(fit, train)
cat("\n(b) default ranger forest on diamonds, 500 trees, 9 features\n")
compare("    1,000 rows", forest, as.matrix(features[idx[10001:11000], ]), dia$price[idx[10001:11000]])
