# Wall-clock seconds of mivra_rsq on a ranger forest of the diamonds data in
# one process (one and two threads) and in row chunks over two future
# workers (multisession, one thread each), with a check that the chunked
# result equals the one-process result bit for bit.
#
#   Rscript bench/chunks.R
#
# Environment: MIVRA_LIB, a library holding mivra (default: R's libraries);
# TREES (default 50), ROWS (default 4000). Best of 3. Prints figures only.

lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(mivra)
  library(ranger)
  library(future)
})
options(cli.progress_show_after = Inf)
trees <- as.integer(Sys.getenv("TREES", "50"))
rows <- as.integer(Sys.getenv("ROWS", "4000"))

dia <- ggplot2::diamonds
d <- data.frame(carat = dia$carat, cut = as.integer(dia$cut), color = as.integer(dia$color),
                clarity = as.integer(dia$clarity), depth = dia$depth, table = dia$table,
                x = dia$x, y = dia$y, z = dia$z)
set.seed(1)
idx <- sample(nrow(d), 10000 + rows)
train <- d[idx[1:10000], ]
fit <- ranger(x = train, y = dia$price[idx[1:10000]], num.trees = trees, seed = 1, num.threads = 1)
model <- ranger_model(fit, train)
x <- as.matrix(d[idx[10000 + seq_len(rows)], ])
y <- dia$price[idx[10000 + seq_len(rows)]]

best <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(replicate(3, system.time(eval(expr, env))[["elapsed"]]))
}

plan(sequential)
one <- mivra_rsq(model, x, y, threads = 1)
t1 <- best(mivra_rsq(model, x, y, threads = 1))
t2 <- best(mivra_rsq(model, x, y, threads = 2))
plan(multisession, workers = 2)
chunked <- mivra_rsq(model, x, y, threads = 1)
tc <- best(mivra_rsq(model, x, y, threads = 1))
plan(sequential)

cat(sprintf("mivra_rsq, ranger/diamonds, %d trees, %d rows, %d cores; load average %s\n", trees,
            rows, parallel::detectCores(), paste(readLines("/proc/loadavg"), collapse = "")))
cat(sprintf("  one process, 1 thread : %6.2f s\n", t1))
cat(sprintf("  one process, 2 threads: %6.2f s (%.2fx)\n", t2, t1 / t2))
cat(sprintf("  2 multisession workers: %6.2f s (%.2fx), identical to one process: %s\n", tc,
            t1 / tc, identical(one, chunked)))
