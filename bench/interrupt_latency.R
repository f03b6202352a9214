# Ctrl-C latency of the engine's long calls: each call runs in a child R
# session (callr), gets SIGINT after a second of work, and the figure is the
# time from the signal until the call has unwound and R has the interrupt.
# Workload: xgboost-like boosted trees (full trees, thresholds at training
# values, covers the training rows' counts) over independent normal
# features, a squared-error model and a logit one of the same shape.
#
#   Rscript bench/interrupt_latency.R
#   TREES=300 DEPTH=8 ROWS=20000 P=10 THREADS=2 Rscript bench/interrupt_latency.R
#
# Environment: MIVRA_LIB (a library holding mivra), TREES (default 300),
# DEPTH (8), ROWS (rows decomposed, 20000), P (features, 10), THREADS (2),
# AFTER (seconds of work before the signal, 1), GAMES (a regular expression
# picking the calls by name; default all). Prints figures only.

lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
env_num <- function(name, default) as.numeric(Sys.getenv(name, default))
setup <- list(trees = env_num("TREES", "300"), depth = env_num("DEPTH", "8"), rows = env_num("ROWS", "20000"),
              p = env_num("P", "10"), threads = env_num("THREADS", "2"))
after <- env_num("AFTER", "1")
pick <- Sys.getenv("GAMES", "")

# Runs in the child: builds both models and the data into its global environment.
build <- function(trees, depth, rows, p, threads) {
  suppressPackageStartupMessages(library(mivra))
  options(cli.progress_show_after = Inf)
  set.seed(1)
  x <- matrix(rnorm(rows * p), rows, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  eta <- x[, 1] - (x[, 2] > 0) + 0.5 * x[, 1] * x[, 3] + sin(2 * x[, 4])
  train <- x[sample.int(rows, min(rows, 2000L)), , drop = FALSE]
  # A full tree in heap order: each split picks a feature and a training
  # value of a row that reaches it; covers count the training rows.
  grow <- function() {
    internal <- 2^depth - 1
    nodes <- 2^(depth + 1) - 1
    feature <- rep(-1L, nodes)
    threshold <- rep(0, nodes)
    cover <- numeric(nodes)
    at <- rep(0L, nrow(train))  # node of each training row
    for (v in seq_len(nodes) - 1L) {
      here <- which(at == v)
      cover[v + 1] <- length(here)
      if (v >= internal) next
      f <- sample.int(p, 1)
      feature[v + 1] <- f - 1L
      threshold[v + 1] <- if (length(here)) train[here[sample.int(length(here), 1)], f] else rnorm(1)
      at[here] <- ifelse(train[here, f] <= threshold[v + 1], 2L * v + 1L, 2L * v + 2L)
    }
    v <- seq_len(nodes) - 1L
    list(children_left = ifelse(v < internal, 2L * v + 1L, -1L),
         children_right = ifelse(v < internal, 2L * v + 2L, -1L),
         feature = feature, threshold = threshold,
         value = ifelse(v < internal, 0, rnorm(nodes, sd = 0.1)), cover = cover,
         default_left = rep(TRUE, nodes))
  }
  forest <- replicate(trees, grow(), simplify = FALSE)
  names <- colnames(x)
  assign("x", x, globalenv())
  assign("threads", threads, globalenv())
  assign("y", eta + rnorm(rows), globalenv())
  assign("yb", rbinom(rows, 1, plogis(eta)), globalenv())
  assign("m", general_trees_model(forest, p, feature_names = names), globalenv())
  assign("ml", general_trees_model(forest, p, feature_names = names, link = "logit"), globalenv())
  invisible(NULL)
}

calls <- list(
  "squared error, trees in order" = quote(mivra_rsq(m, x, y, trees = "sequential", threads = threads)),
  "squared error, symmetric rule" = quote(mivra_rsq(m, x, y, trees = "symmetric", threads = threads)),
  "whole-model game, exact" = quote(mivra_rsq(m, x, y, game = "model", method = "exact", threads = threads)),
  "whole-model game, sampled" = quote(mivra_rsq(m, x, y, game = "model", method = "sampled", threads = threads)),
  "log-loss, trees in order, exact" = quote(mivra_rsq(ml, x, yb, method = "exact", threads = threads)),
  "log-loss, trees in order, sampled" = quote(mivra_rsq(ml, x, yb, method = "sampled", threads = threads)),
  "log-loss, symmetric rule" = quote(mivra_rsq(ml, x, yb, trees = "symmetric", threads = threads)),
  "log-loss, symmetric rule, exact" = quote(mivra_rsq(ml, x, yb, trees = "symmetric", method = "exact",
                                                      threads = threads)),
  "log-loss, whole-model game" = quote(mivra_rsq(ml, x, yb, game = "model", method = "exact", threads = threads)),
  "TreeSHAP" = quote(mivra_shap(m, x, threads = threads))
)
if (nzchar(pick)) calls <- calls[grepl(pick, names(calls))]

# Runs in the child: the call, with its start and end times and whether it
# was interrupted.
timed <- function(call) {
  start <- Sys.time()
  interrupted <- tryCatch({
    eval(call, globalenv())
    FALSE
  }, interrupt = function(e) TRUE)
  list(start = start, end = Sys.time(), interrupted = interrupted)
}

cat(sprintf("%d trees of depth %d over %d features, %d rows, %d threads; SIGINT after %.1f s of work\n",
            setup$trees, setup$depth, setup$p, setup$rows, setup$threads, after))
session <- callr::r_session$new(options = callr::r_session_options(libpath = .libPaths()))
invisible(session$run(build, setup))
for (name in names(calls)) {
  session$call(timed, list(calls[[name]]))
  # No signal when the call is over first: it would reach an idle session.
  if (session$poll_process(after * 1000) != "ready") {
    signal <- Sys.time()
    session$interrupt()
    while (session$poll_process(1000) != "ready") NULL
  }
  got <- session$read()
  if (!is.null(got$error)) stop(name, ": ", conditionMessage(got$error))
  r <- got$result
  if (!r$interrupted) {
    cat(sprintf("%-36s finished in %.2f s, before the signal\n", name, as.numeric(r$end - r$start, units = "secs")))
  } else {
    cat(sprintf("%-36s interrupted after %.2f s of work: back %.3f s after the signal\n", name,
                as.numeric(signal - r$start, units = "secs"), as.numeric(r$end - signal, units = "secs")))
  }
}
session$close()
