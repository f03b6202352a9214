# CPU seconds and peak memory of mivra_shap and mivra_rsq on the default
# ranger regression forest (500 trees) of the diamonds data: 10,000 training
# rows, the 9 numeric-able features (cut, color and clarity as integer
# codes), response price; 1,000 evaluation rows.
#
#   Rscript bench/engine_ranger.R
#
# Environment: MIVRA_LIB, a library holding mivra (default: R's libraries);
# REPEATS (default 3); RSQ_FULL ("auto", "yes" or "no"): whether mivra_rsq
# runs on the 500-tree forest. With "auto" it does so only when a run on a
# 50-tree forest (ranger num.trees = 50, same data and seed) predicts at
# most 10 minutes for 500 trees; otherwise the 500-tree figure is the 50-tree
# one times 10 and is marked as extrapolated.
#
# Every measurement runs in its own Rscript process under /usr/bin/time -v,
# whose "Maximum resident set size" is the peak memory reported; the process
# loads the saved forest and data, builds the model once with ranger_model()
# (timed separately) and times the mivra_model methods with threads = 1
# (the methods for fitted ranger objects build the model on every call and
# use the default thread count). Figures are the best of REPEATS runs, or of
# fewer when one run takes over a minute. Prints figures only.

lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
args <- commandArgs(trailingOnly = TRUE)
repeats <- as.integer(Sys.getenv("REPEATS", "3"))

# Times expr up to `repeats` times, stopping early once the runs so far
# exceed a minute; returns best CPU, best wall and the number of runs.
best_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  cpu <- wall <- numeric(0)
  for (k in seq_len(repeats)) {
    invisible(gc())
    st <- system.time(eval(expr, env))
    cpu <- c(cpu, st[["user.self"]] + st[["sys.self"]])
    wall <- c(wall, st[["elapsed"]])
    if (sum(wall) > 60) break
  }
  c(cpu = min(cpu), wall = min(wall), runs = length(cpu))
}

# Worker: Rscript engine_ranger.R --worker WHAT DATA.rds; prints one line
# "RESULT what build_cpu cpu wall runs gc_max_mb".
if (length(args) >= 3 && args[[1]] == "--worker") {
  suppressPackageStartupMessages({ library(mivra); library(ranger) })
  options(cli.progress_show_after = Inf)
  what <- args[[2]]
  d <- readRDS(args[[3]])
  invisible(gc(reset = TRUE))
  b <- system.time(m <- ranger_model(d$fit, d$train))
  build_cpu <- b[["user.self"]] + b[["sys.self"]]
  t <- switch(what,
    build = c(cpu = 0, wall = 0, runs = 0),
    shap = best_of(s <- mivra_shap(m, d$x, threads = 1)),
    rsq = best_of(r <- mivra_rsq(m, d$x, d$y, threads = 1)),
    rsq2 = best_of(r <- mivra_rsq(m, d$x, d$y, threads = 2)),
    stop("unknown worker task ", what))
  g <- gc()
  gc_max_mb <- sum(g[, ncol(g)])  # "max used" in Mb, Ncells + Vcells
  if (what == "shap") {
    cat(sprintf("CHECK max |rowSums(shap) + baseline - predict(ranger)| = %.2e\n",
                max(abs(rowSums(s) + attr(s, "baseline") -
                        predict(d$fit, d$x, num.threads = 1)$predictions))))
  }
  if (what %in% c("rsq", "rsq2")) cat(sprintf("CHECK sum of R-squared shares = %.6f\n", sum(r$rsq)))
  cat(sprintf("RESULT %s %.3f %.3f %.3f %d %.1f\n", what, build_cpu, t[["cpu"]], t[["wall"]],
              as.integer(t[["runs"]]), gc_max_mb))
  quit(save = "no")
}

suppressPackageStartupMessages({ library(mivra); library(ranger) })
if (!requireNamespace("ggplot2", quietly = TRUE)) {
  stop("ggplot2 (diamonds data) is missing; run bash bench/setup_bench.sh", call. = FALSE)
}
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[[1]]))
rsq_full <- Sys.getenv("RSQ_FULL", "auto")

dia <- ggplot2::diamonds
features <- data.frame(carat = dia$carat, cut = as.integer(dia$cut),
                       color = as.integer(dia$color), clarity = as.integer(dia$clarity),
                       depth = dia$depth, table = dia$table, x = dia$x, y = dia$y, z = dia$z)
set.seed(20261216)
idx <- sample(nrow(dia), 11000)
train <- features[idx[1:10000], ]
train_y <- dia$price[idx[1:10000]]
x <- as.matrix(features[idx[10001:11000], ])
y <- dia$price[idx[10001:11000]]

work <- tempfile("engine_ranger_")
dir.create(work)

fit_forest <- function(num_trees) {
  fit <- ranger(x = train, y = train_y, num.trees = num_trees, seed = 1, num.threads = 1)
  path <- file.path(work, sprintf("forest_%d.rds", num_trees))
  saveRDS(list(fit = fit, train = train, x = x, y = y), path, compress = FALSE)
  list(fit = fit, path = path)
}

# Runs one worker under /usr/bin/time -v; returns its figures and peak RSS.
run_worker <- function(what, path) {
  err <- file.path(work, "time.txt")
  out <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), script,
                                    "--worker", what, path), stdout = TRUE, stderr = err)
  tv <- readLines(err)
  rss_kb <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", tv, value = TRUE)))
  for (line in grep("^CHECK ", out, value = TRUE)) cat("   ", sub("^CHECK ", "", line), "\n")
  res <- grep("^RESULT ", out, value = TRUE)
  if (!length(res)) stop("worker ", what, " failed:\n", paste(c(out, tv), collapse = "\n"))
  f <- strsplit(res, " ")[[1]]
  data.frame(task = what, build_cpu_s = as.numeric(f[3]), cpu_s = as.numeric(f[4]),
             wall_s = as.numeric(f[5]), runs = as.integer(f[6]), gc_max_mb = as.numeric(f[7]),
             peak_rss_mb = rss_kb / 1024)
}

cat(sprintf("mivra engine on ranger/diamonds; %s; load average %s\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), readLines("/proc/loadavg", warn = FALSE)))
cat(sprintf("mivra from %s, ranger %s; 10,000 training rows, 1,000 evaluation rows, 9 features\n\n",
            find.package("mivra"), utils::packageVersion("ranger")))

leaves <- function(fit) mean(vapply(fit$forest$child.nodeIDs, function(ch) sum(ch[[1]] == 0), 0))
show <- function(tab) print(format(tab, digits = 3), row.names = FALSE)

f500 <- fit_forest(500)
cat(sprintf("== 500 trees, %.0f leaves per tree on average\n", leaves(f500$fit)))
tab500 <- rbind(run_worker("build", f500$path), run_worker("shap", f500$path))

probe <- NULL
if (rsq_full != "yes") {
  f50 <- fit_forest(50)
  cat(sprintf("== 50-tree probe, %.0f leaves per tree on average\n", leaves(f50$fit)))
  probe <- rbind(run_worker("shap", f50$path), run_worker("rsq", f50$path))
  show(probe)
  cat("\n")
}
full <- rsq_full == "yes" ||
  (rsq_full == "auto" && 10 * probe$cpu_s[probe$task == "rsq"] <= 600)
if (full) {
  tab500 <- rbind(tab500, run_worker("rsq", f500$path))
} else {
  ext <- probe[probe$task == "rsq", ]
  ext$task <- "rsq (50 trees x 10, extrapolated)"
  ext[, c("build_cpu_s", "cpu_s", "wall_s")] <- 10 * ext[, c("build_cpu_s", "cpu_s", "wall_s")]
  ext$gc_max_mb <- NA
  ext$peak_rss_mb <- NA
  tab500 <- rbind(tab500, ext)
}
cat("== 500 trees (build = ranger_model(); the mivra calls use threads = 1)\n")
show(tab500)
shap_cpu <- tab500$cpu_s[tab500$task == "shap"]
rsq_row <- grep("^rsq", tab500$task)
cat(sprintf("\nmivra_rsq / mivra_shap CPU: %.2f (%s)\n", tab500$cpu_s[rsq_row] / shap_cpu,
            if (full) "measured" else "rsq extrapolated from 50 trees"))
cat(sprintf("(model build + call) ratio: %.2f\n",
            (tab500$build_cpu_s[rsq_row] + tab500$cpu_s[rsq_row]) /
              (tab500$build_cpu_s[tab500$task == "shap"] + shap_cpu)))
unlink(work, recursive = TRUE)
