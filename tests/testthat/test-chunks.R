# Rows in chunks over future workers give the same results, bit for bit, as
# one process.

chunk_case <- function() {
  set.seed(21)
  model <- random_engine_model(trees = 4, p = 4, leaves = 8)
  x <- random_engine_x(2600, 4)
  colnames(x) <- model$feature_names
  list(model = model, x = x, y = rnorm(2600))
}

all_verbs <- function(model, x, y, ...) {
  list(rsq = mivra_rsq(model, x, y, ...), loss = mivra_loss(model, x, y, ...),
       shap = mivra_shap(model, x, ...))
}

test_that("row chunks start at whole summing units and cover every row once", {
  for (n in c(1, 1023, 1024, 1025, 5000, 10240)) {
    for (k in 1:4) {
      parts <- mivra:::row_chunks(n, k)
      expect_identical(unlist(parts), seq_len(n))
      starts <- vapply(parts, `[`, 0, 1) - 1
      expect_true(all(starts %% mivra:::engine_constants()$sum_unit_rows == 0))
      expect_lte(length(parts), k)
    }
  }
  expect_error(mivra:::chunk_count(0), "`chunks` must be one whole number")
})

test_that("chunked runs equal one-process runs exactly, on every future plan", {
  skip_if_not_installed("future")
  case <- chunk_case()
  one <- all_verbs(case$model, case$x, case$y, threads = 1)
  # Explicit chunks with the sequential plan, then real workers.
  expect_identical(all_verbs(case$model, case$x, case$y, threads = 2, chunks = 3), one)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(all_verbs(case$model, case$x, case$y, threads = 1), one)
  expect_identical(all_verbs(case$model, case$x, case$y, threads = 2,
                             groups = list(a = 1:2)),
                   all_verbs(case$model, case$x, case$y, threads = 1, chunks = 1,
                             groups = list(a = 1:2)))
  # A cluster of two local workers that see the library this package is in.
  cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths())
  on.exit(parallel::stopCluster(cl), add = TRUE)
  future::plan(future::cluster, workers = cl)
  expect_identical(all_verbs(case$model, case$x, case$y), one)
})

test_that("symmetric models run their TreeSHAP in chunks too", {
  skip_if_not_installed("future")
  model <- symmetric_trees_model(list(list(
    children_left = c(1L, 3L, 5L, -1L, -1L, -1L, -1L),
    children_right = c(2L, 4L, 6L, -1L, -1L, -1L, -1L),
    feature = c(0L, 1L, 1L, -2L, -2L, -2L, -2L), threshold = c(0.5, 0.2, 0.2, 0, 0, 0, 0),
    n_node_samples = c(20, 12, 8, 5, 7, 3, 5), value = c(0, 0, 0, 1, -2, 3, 0.5),
    max_depth = 2L, node_count = 7L)), n_features = 2L)
  set.seed(22)
  x <- matrix(runif(5000), 2500, 2)
  expect_identical(mivra_shap(model, x, chunks = 3), mivra_shap(model, x))
})

test_that("every chunk plans its trees for the rows of the whole call", {
  skip_if_not_installed("future")
  set.seed(7)
  model <- random_engine_model(trees = 3, p = 8, leaves = 16)
  x <- random_engine_x(2600, 8)
  y <- rnorm(2600)
  xm <- mivra:::model_matrix(model, x)
  plan <- function(rows, ...) {
    mivra:::engine_run(model, xm[rows, , drop = FALSE], y[rows], threads = 1, progress = FALSE,
                       method = "auto", dry_run = TRUE, ...)$kernel
  }
  whole <- plan(seq_len(2600))
  # The first chunk's 1,024 rows alone would be planned otherwise (the cost
  # of building a plan is spread over the rows) ...
  expect_false(identical(plan(1:1024), whole))
  # ... so each chunk is planned for the rows of the whole call.
  expect_identical(plan(1:1024, total_rows = 2600), whole)
  expect_identical(plan(2049:2600, first_row = 2048, total_rows = 2600), whole)
  expect_same_across_threads_and_chunks(model, x, y)
})
