# Sizes that would allocate without bound are refused before any work.

test_that("claimed sizes beyond the limits are refused with the limit named", {
  leaf <- list(children_left = -1L, children_right = -1L, feature = -1L, threshold = 0,
               value = 1, cover = 1)
  expect_error(general_trees_model(list(leaf), 1e9), "claims 1000000000 features; at most 10000000")
  expect_error(mivra:::mivra_tables(5000), "at most 2000")
  expect_length(mivra:::mivra_tables(3)$V[1, ], 3)
})

# A chain of k splits on feature 0 with a leaf beside every split: internal
# node i is 2i, its left child the leaf 2i + 1, its right child the next
# split (or the last leaf).
long_chain <- function(k) {
  n <- 2 * k + 1
  internal <- seq_len(n) <= 2 * k & seq_len(n) %% 2 == 1
  id <- seq_len(n) - 1L
  list(children_left = ifelse(internal, id + 1L, -1L),
       children_right = ifelse(internal, id + 2L, -1L),
       feature = ifelse(internal, 0L, -2L), feature_uniq = 0L,
       threshold = ifelse(internal, stats::rnorm(n), 0), sample_weight = stats::runif(n, 0.3, 1.8),
       init_prediction = stats::rnorm(n), default_left = logical(n), xgboost_split = FALSE,
       max_depth = as.integer(k), node_count = as.integer(n))
}

# Runs the call in a forked R, interrupts it after `after` seconds and
# returns what the child saw. Uninterrupted, each call below runs for
# minutes, beyond the wait.
interrupted_call <- function(call, after, env = parent.frame()) {
  job <- parallel::mcparallel(tryCatch({
    eval(call, env)
    "finished"
  }, interrupt = function(e) "interrupted"))
  Sys.sleep(after)
  tools::pskill(job$pid, tools::SIGINT)
  got <- parallel::mccollect(job, timeout = 60)
  tools::pskill(job$pid, tools::SIGKILL)
  if (is.null(got)) "still running" else unname(unlist(got))
}

test_that("long per-tree reference calls stop on an interrupt", {
  skip_on_os("windows")  # needs fork
  set.seed(3)
  tabs <- general_tables(1)
  # 60,000 leaves: 1.8 billion leaf pairs in one row's pair loop.
  tree <- long_chain(60000)
  x <- matrix(0, 1, 1)
  expect_identical(interrupted_call(quote(native("_mivra_T2", x, tree, tabs$V, tabs$Z, FALSE)),
                                    1), "interrupted")
  # 1,500 leaves and 3,000 rows: one product-tree walk per distinct row.
  tree <- long_chain(1500)
  x <- matrix(stats::rnorm(3000, sd = 2), 3000, 1)
  expect_identical(interrupted_call(quote(native("_mivra_T2_ol2d", x, tree, tabs$V, tabs$Z,
                                                 FALSE)), 3), "interrupted")
})

test_that("the TreeSHAP reference routine stops under a time limit", {
  # A chain of 2,000 splits on distinct features: every leaf unwinds a path of
  # up to 2,000 elements for each element, about 3e9 steps for the one row,
  # far beyond the limit. Stopped, the call never returns its matrix.
  k <- 2000L
  id <- seq_len(2L * k + 1L) - 1L
  internal <- id %% 2L == 0L & id < 2L * k
  tree <- make_tree(ifelse(internal, id + 1L, -1L), ifelse(internal, id + 2L, -1L),
                    ifelse(internal, id %/% 2L, -1L), numeric(length(id)), id %% 7,
                    rep(1, length(id)))
  x <- matrix(1, 1, k)
  returned <- FALSE
  # R reports the time limit where the routine checks for interrupts (that
  # report is kept out of the test's output) and the call ends as
  # interrupted.
  utils::capture.output(type = "message", outcome <- tryCatch({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    treeshap(x, tree)
    returned <- TRUE
    "finished"
  }, error = function(e) conditionMessage(e), interrupt = function(e) "interrupted",
  finally = setTimeLimit()))
  expect_false(returned)
  expect_true(outcome %in% c("interrupted", "reached elapsed time limit"), info = outcome)
})
