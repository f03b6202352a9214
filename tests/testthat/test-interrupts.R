# Ctrl-C during a long call: a child R session gets SIGINT a second into a
# game whose first block of rows alone takes far longer; the engine has to
# stop within the block, on both of its threads, hand R the interrupt, and
# leave the session able to compute the next call right.

# A full tree of the given depth over p features in heap order, with random
# thresholds, leaf values and covers.
full_engine_tree <- function(depth, p) {
  internal <- 2^depth - 1
  v <- seq_len(2^(depth + 1) - 1) - 1L
  inner <- v < internal
  list(children_left = ifelse(inner, 2L * v + 1L, -1L), children_right = ifelse(inner, 2L * v + 2L, -1L),
       feature = ifelse(inner, sample.int(p, length(v), replace = TRUE) - 1L, -1L),
       threshold = ifelse(inner, rnorm(length(v)), 0), value = ifelse(inner, 0, rnorm(length(v), sd = 0.1)),
       cover = runif(length(v), 1, 3), default_left = runif(length(v)) < 0.5)
}

test_that("Ctrl-C stops the exact whole-model and log-loss games within a block, and the session computes on", {
  skip_on_cran()
  skip_on_os("windows")  # signals
  skip_if_not_installed("callr")
  skip_if(!nzchar(find.package("mivra", lib.loc = .libPaths(), quiet = TRUE)), "mivra is not installed")
  set.seed(301)
  p <- 10
  # 40 trees of depth 8 over 10 features: some 20 ms per row for the exact
  # whole-model game, so a block of 4,096 rows on two threads takes about
  # 40 seconds; the log-loss under the symmetric rule with exact tables
  # (three games of every tree per row) takes longer still.
  trees <- replicate(40, full_engine_tree(8, p), simplify = FALSE)
  names <- paste0("x", seq_len(p))
  m <- general_trees_model(trees, p, feature_names = names)
  ml <- general_trees_model(trees, p, feature_names = names, link = "logit")
  x <- matrix(rnorm(4096 * p), 4096, p, dimnames = list(NULL, names))
  y <- rnorm(4096)
  yb <- rbinom(4096, 1, 0.5)
  # The calls read the rows `rows`: all of them, then a few for the next call.
  calls <- list(
    quote(mivra_rsq(m, x[rows, ], y[rows], game = "model", method = "exact", threads = 2)),
    quote(mivra_rsq(ml, x[rows, ], yb[rows], trees = "symmetric", method = "exact", pairs = 1, threads = 2))
  )
  data <- list(m = m, ml = ml, x = x, y = y, yb = yb)
  small <- 1:20

  session <- callr::r_session$new(options = callr::r_session_options(libpath = .libPaths()))
  on.exit(session$kill(), add = TRUE)
  session$run(function(data) {
    suppressPackageStartupMessages(library(mivra))
    options(cli.progress_show_after = Inf)
    list2env(data, globalenv())
    NULL
  }, list(data = data))
  # In the child: the call on `rows`, whether it was interrupted and when it
  # returned.
  interrupted_call <- function(call, rows) {
    assign("rows", rows, globalenv())
    interrupted <- tryCatch({
      eval(call, globalenv())
      FALSE
    }, interrupt = function(e) TRUE)
    list(interrupted = interrupted, end = Sys.time())
  }
  run_call <- function(call, rows) {
    assign("rows", rows, globalenv())
    eval(call, globalenv())
  }
  for (call in calls) {
    session$call(interrupted_call, list(call, seq_len(nrow(x))))
    Sys.sleep(1)
    signal <- Sys.time()
    session$interrupt()
    # Without an answer in a minute the call ran on through the block.
    expect_identical(session$poll_process(60000), "ready")
    got <- session$read()
    expect_null(got$error)
    expect_true(got$result$interrupted)
    expect_lt(as.numeric(got$result$end - signal, units = "secs"), 2)
    # The next call in the same session equals the one made here.
    session$call(run_call, list(call, small))
    expect_identical(session$poll_process(60000), "ready")
    again <- session$read()
    expect_null(again$error)
    want <- suppressWarnings(classes = "mivra_warning", eval(call, c(data, list(rows = small))))
    expect_identical(again$result$rsq, want$rsq)
    expect_identical(again$result$se, want$se)
  }
})
