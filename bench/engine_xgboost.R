# CPU seconds of the general-tree engine against xgboost's TreeSHAP, side by
# side in one run, on the models written by bench/make_engine_models.py.
#
#   Rscript bench/engine_xgboost.R DATA_DIR
#
# Environment: MIVRA_LIB, a library holding mivra (default: R's libraries);
# D8_ROWS, the rows used for the 20-feature depth-8 model (default 1000, as
# 5,000 rows take minutes per call); GAME_MODELS (below); PYTHON, an interpreter with xgboost
# (default /usr/bin/python3); REPEATS (default 3).
#
# Every figure is the best of REPEATS runs. CPU = user + system seconds of
# this process, which sums over the engine's threads; wall = elapsed seconds.
# xgboost: best wall time of pred_contribs with nthread = 1, from
# bench/time_xgb_contribs.py (one thread, so wall is about CPU on an idle
# machine), and its CPU time (see xgb_seconds()).
# Prints figures only.

args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args)) args[[1]] else Sys.getenv("ENGINE_BENCH_DIR", "/tmp/engine_bench")
lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mivra))
options(cli.progress_show_after = Inf)  # no progress bar in the timings

python <- Sys.getenv("PYTHON", "/usr/bin/python3")
repeats <- as.integer(Sys.getenv("REPEATS", "3"))
d8_rows <- as.integer(Sys.getenv("D8_ROWS", "1000"))
bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[[1]])) else "bench"
})

# name, label, rows
models <- list(
  list("d6_p20", "200 trees, depth 6, 20 features", 5000L),
  list("d8_p20", "200 trees, depth 8, 20 features", d8_rows),
  list("d8_p10", "200 trees, depth 8, 10 features", 5000L),
  list("d4_p20", "1000 trees, depth 4, 20 features", 5000L)
)

# Best CPU and best wall seconds over `repeats` runs of expr.
best_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  cpu <- wall <- numeric(repeats)
  for (k in seq_len(repeats)) {
    invisible(gc())
    st <- system.time(eval(expr, env))
    cpu[k] <- st[["user.self"]] + st[["sys.self"]]
    wall[k] <- st[["elapsed"]]
  }
  c(cpu = min(cpu), wall = min(wall))
}

# xgboost's figures: the best wall time printed by bench/time_xgb_contribs.py,
# and the mean CPU seconds of one pred_contribs run, taken as the child CPU
# time of a run with `repeats` repetitions minus that of a run with none
# (loading and DMatrix building cancel). The second shows how far the wall
# figure is inflated when other processes share the cores.
xgb_seconds <- function(model_path, x) {
  csv <- tempfile(fileext = ".csv")
  on.exit(unlink(csv))
  utils::write.csv(x, csv, row.names = FALSE)
  run <- function(k) {
    out <- NULL
    st <- system.time(out <- system2(python, c(file.path(bench_dir, "time_xgb_contribs.py"),
                                               model_path, csv, k), stdout = TRUE))
    list(best = suppressWarnings(as.numeric(out[length(out)])),
         cpu = st[["user.child"]] + st[["sys.child"]])
  }
  none <- run(0)
  full <- run(repeats)
  c(wall = full$best, cpu = (full$cpu - none$cpu) / repeats)
}

cat(sprintf("mivra engine vs xgboost pred_contribs; %s; %d core(s) seen; load average %s\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), parallel::detectCores(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
cat(sprintf("mivra from %s; best of %d\n\n", find.package("mivra"), repeats))

# Models whose whole-model game is timed too (GAME_MODELS, comma-separated;
# default the depth-6 one).
game_models <- strsplit(Sys.getenv("GAME_MODELS", "d6_p20"), ",")[[1]]

summary_rows <- list()
for (entry in models) {
  name <- entry[[1]]; label <- entry[[2]]; n <- entry[[3]]
  path <- file.path(data_dir, paste0(name, ".json"))
  if (!file.exists(path)) { cat("missing", path, "\n"); next }
  m <- xgboost_model(path)
  # The models carry no feature names; the columns are in training order.
  x <- unname(as.matrix(utils::read.csv(file.path(data_dir, paste0(name, "_x.csv")))))
  y <- utils::read.csv(file.path(data_dir, paste0(name, "_y.csv")))$y
  n <- min(n, nrow(x))
  x <- x[seq_len(n), , drop = FALSE]
  y <- y[seq_len(n)]
  leaves <- mean(vapply(m$trees, function(t) sum(t$children_left < 0), 0))

  t_xgb <- xgb_seconds(path, x)
  t_shap <- best_of(s <- mivra_shap(m, x, threads = 1))
  t_rsq1 <- best_of(r1 <- mivra_rsq(m, x, y, threads = 1))
  t_rsq2 <- best_of(r2 <- mivra_rsq(m, x, y, threads = 2))

  # Checks printed beside the figures (not asserted): TreeSHAP against
  # xgboost's on the first 100 rows, additivity, and equality across threads.
  contrib_file <- file.path(data_dir, paste0(name, "_contribs.csv"))
  shap_diff <- NA_real_
  if (file.exists(contrib_file)) {
    ref <- as.matrix(utils::read.csv(contrib_file, header = FALSE))
    k <- min(100L, n)
    shap_diff <- max(abs(unname(s[seq_len(k), ]) - ref[seq_len(k), seq_len(ncol(s))]))
  }
  additivity <- max(abs(rowSums(s) + attr(s, "baseline") - predict(m, x)))

  tab <- data.frame(
    measure = c("xgboost pred_contribs, nthread = 1", "mivra_shap, threads = 1",
                "mivra_rsq, threads = 1", "mivra_rsq, threads = 2"),
    cpu_s = c(t_xgb[["cpu"]], t_shap[["cpu"]], t_rsq1[["cpu"]], t_rsq2[["cpu"]]),
    wall_s = c(t_xgb[["wall"]], t_shap[["wall"]], t_rsq1[["wall"]], t_rsq2[["wall"]])
  )
  # Ratios to xgboost's best wall time (the yardstick of the figures) and to
  # its CPU time.
  tab$cpu_vs_xgb_wall <- tab$cpu_s / t_xgb[["wall"]]
  tab$wall_vs_xgb_wall <- tab$wall_s / t_xgb[["wall"]]
  tab$cpu_vs_xgb_cpu <- tab$cpu_s / t_xgb[["cpu"]]
  cat(sprintf("== %s (%s), %d rows, %.0f leaves per tree on average\n", label, name, n, leaves))
  print(format(tab, digits = 3), row.names = FALSE)
  cat(sprintf("   max |mivra_shap - xgboost contribs| (first %d rows): %.2e\n",
              min(100L, n), shap_diff))
  cat(sprintf("   max |rowSums(shap) + baseline - predict|: %.2e\n", additivity))
  cat(sprintf("   mivra_rsq identical for 1 and 2 threads: %s; sum of shares %.6f\n",
              identical(r1, r2), sum(r1$rsq)))
  if (name %in% game_models) {
    # The whole-model game, once: exact up to 16 players, sampled beyond.
    t_game <- system.time(g <- mivra_rsq(m, x, y, threads = 1, game = "model"))
    cat(sprintf(paste("   whole-model game (threads = 1): %.1f s CPU (%.1fx mivra_rsq); %s;",
                      "max mc_se / se %.3f; shares sum %.6f\n"),
                t_game[["user.self"]] + t_game[["sys.self"]],
                (t_game[["user.self"]] + t_game[["sys.self"]]) / t_rsq1[["cpu"]],
                if (g$pairs > 0) sprintf("sampled, %d pair(s) per row", g$pairs) else "exact",
                max(g$mc_se / g$se), sum(g$rsq)))
  }
  cat("\n")
  summary_rows[[name]] <- data.frame(
    model = name, rows = n, xgb_wall_s = t_xgb[["wall"]], xgb_cpu_s = t_xgb[["cpu"]],
    shap_x = t_shap[["cpu"]] / t_xgb[["wall"]], rsq1_x = t_rsq1[["cpu"]] / t_xgb[["wall"]],
    rsq2_cpu_x = t_rsq2[["cpu"]] / t_xgb[["wall"]], rsq2_wall_x = t_rsq2[["wall"]] / t_xgb[["wall"]],
    rsq1_x_cpu = t_rsq1[["cpu"]] / t_xgb[["cpu"]])
}

cat("== summary: CPU (or wall) seconds of mivra over xgboost's best wall seconds;",
    "rsq1_x_cpu: over xgboost's CPU seconds\n")
print(format(do.call(rbind, summary_rows), digits = 3), row.names = FALSE)
