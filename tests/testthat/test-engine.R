# The ensemble engine against the per-tree reference routines and against
# brute force over subsets.

available_isas <- function() {
  Filter(function(isa) {
    m <- random_engine_model(trees = 1, p = 2, leaves = 2)
    !inherits(try(engine_result(m, random_engine_x(1, 2), isa = isa), silent = TRUE), "try-error")
  }, c("generic", "avx2", "avx512"))
}

rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

test_that("loss shares and TreeSHAP equal the reference routines for every rule, kernel and instruction set", {
  set.seed(11)
  isas <- available_isas()
  expect_true("generic" %in% isas)
  for (rule in c("le", "float_le", "float_lt")) {
    m <- random_engine_model(trees = 4, p = 5, leaves = 9, rule = rule)
    x <- random_engine_x(37, 5)
    y <- rnorm(37)
    # The routines on the trees as they are (replayed from the base score),
    # and on the centred trees from the model's expectation.
    ref <- list(replay = reference_engine(m, x, y),
                sequential = reference_engine(m, x, y, centred = TRUE))
    for (kernel in c("pairs", "subsets")) {
      for (isa in isas) {
        for (trees in names(ref)) {
          e <- engine_result(m, x, y, kernel = kernel, isa = isa, threads = 2, trees = trees)
          expect_lt(rel_err(e$row_loss, ref[[trees]]$loss), 1e-10)
          expect_lt(rel_err(e$shap, ref[[trees]]$shap), 1e-10)
          expect_equal(e$loss_sum, colSums(e$row_loss), tolerance = 1e-12)
        }
      }
    }
  }
})

test_that("zero covers, repeated features and single-leaf trees match brute force", {
  set.seed(12)
  trees <- list(random_engine_tree(3, 10, zero_cover = TRUE),
                random_engine_tree(3, 8, zero_cover = TRUE, features = 1L),   # one feature, split repeatedly
                list(children_left = -1L, children_right = -1L, feature = -1L, threshold = 0,
                     value = 1.5, cover = 1, default_left = FALSE),
                # both children of the root with zero cover: they count one half each
                list(children_left = c(1L, -1L, -1L), children_right = c(2L, -1L, -1L),
                     feature = c(2L, -1L, -1L), threshold = c(0, 0, 0), value = c(0, 1, -2),
                     cover = c(0, 0, 0), default_left = c(TRUE, FALSE, FALSE)))
  m <- general_trees_model(trees, 3, base_score = -0.2, scale = c(1, 0.5, 2, 1))
  x <- random_engine_x(30, 3)
  y <- rnorm(30)
  bf <- brute_engine(m, x, y)
  for (kernel in c("pairs", "subsets")) {
    e <- engine_result(m, x, y, kernel = kernel)
    expect_lt(rel_err(e$row_loss, bf$loss), 1e-10)
    expect_lt(rel_err(e$shap, bf$shap), 1e-10)
    # Efficiency: the values add up to prediction minus baseline.
    expect_equal(rowSums(e$shap) + e$baseline, e$prediction, tolerance = 1e-12)
  }
  expect_equal(e$prediction, predict(m, x), tolerance = 1e-14)
})

test_that("results are identical bit for bit for any thread count and block size", {
  set.seed(13)
  m <- random_engine_model(trees = 5, p = 6, leaves = 12, rule = "float_lt")
  x <- random_engine_x(203, 6)
  y <- rnorm(203)
  base <- engine_result(m, x, y, threads = 1, block_rows = 4096)
  for (setting in list(list(threads = 2, block_rows = 4096), list(threads = 2, block_rows = 8),
                       list(threads = 1, block_rows = 17), list(threads = 2, block_rows = 64))) {
    other <- do.call(engine_result, c(list(m, x, y), setting))
    expect_identical(other, base)
  }
})

test_that("the verbs use the engine: shares, per-row losses and TreeSHAP agree with the reference", {
  set.seed(14)
  m <- random_engine_model(trees = 3, p = 4, leaves = 8, rule = "le")
  x <- random_engine_x(50, 4)
  y <- rnorm(50)
  ref <- reference_engine(m, x, y, centred = TRUE)
  loss <- mivra_loss(m, x, y, threads = 2)
  expect_equal(unname(unclass(loss)), ref$loss, tolerance = 1e-10)
  r <- mivra_rsq(m, x, y, threads = 1)
  expect_equal(unname(r$loss_sum), colSums(ref$loss), tolerance = 1e-10)
  expect_equal(unname(r$loss_sumsq), colSums(ref$loss^2), tolerance = 1e-10)
  s <- mivra_shap(m, x)
  expect_equal(matrix(c(s), nrow(s)), ref$shap, tolerance = 1e-10)
  expect_equal(unname(rowSums(s)) + attr(s, "baseline"), predict(m, x), tolerance = 1e-12)
})

test_that("zero rows give empty results and a model of single leaves gives zeros", {
  m <- random_engine_model(trees = 2, p = 3, leaves = 4)
  x0 <- random_engine_x(0, 3)
  e <- engine_result(m, x0, numeric(0))
  expect_equal(dim(e$shap), c(0L, 3L))
  expect_equal(dim(e$row_loss), c(0L, 3L))
  expect_equal(e$loss_sum, c(0, 0, 0))
  leaf <- list(children_left = -1L, children_right = -1L, feature = -1L, threshold = 0,
               value = 2, cover = 1, default_left = FALSE)
  m1 <- general_trees_model(list(leaf, leaf), 3, base_score = 1)
  x <- random_engine_x(5, 3)
  e1 <- engine_result(m1, x, rnorm(5))
  expect_true(all(e1$row_loss == 0) && all(e1$shap == 0))
  expect_equal(e1$prediction, rep(5, 5))
  expect_equal(e1$baseline, 5)
})

test_that("the engine refuses malformed input with messages that name the problem", {
  m <- random_engine_model(trees = 2, p = 3, leaves = 4)
  model_list <- list(trees = m$trees, scale = m$scale, base_score = 0, rule = "le", n_features = 3L)
  opts <- list(squared = FALSE, row_loss = FALSE, shap = TRUE, trees = "sequential", threads = 1L,
               block_rows = 64L, kernel = "auto", isa = "auto", memory_budget = 2^30,
               method = "exact", pairs = 1L, seed = 1, first_row = 0)
  x <- random_engine_x(4, 3)
  run <- function(model_list, cols = 0:2, opts_ = opts) {
    .Call(mivra:::`_mivra_ensemble_decompose`, x, cols, NULL, model_list, opts_, NULL)
  }
  looped <- model_list
  looped$trees[[2]]$children_left[1] <- 0L
  expect_error(run(looped), "Tree 2: node 0 is reached twice")
  far <- model_list
  far$trees[[1]]$feature[1] <- 7L
  expect_error(run(far), "Tree 1: node 0 splits on feature 7")
  expect_error(run(model_list, cols = c(0L, 1L, 5L)), "column 6, outside the data")
  short <- model_list
  short$trees[[1]]$cover <- 1
  expect_error(run(short), "Tree 1: the node arrays must all have")
  expect_error(run(model_list, opts_ = modifyList(opts, list(threads = 0L))), "`threads` must be at least 1")
  expect_error(mivra_shap(m, x, threads = 1.5), "`threads` must be one whole number")
})

test_that("a pair program beyond the memory budget is streamed, with the same results", {
  set.seed(15)
  m <- random_engine_model(trees = 2, p = 5, leaves = 40, rule = "float_lt", zero_cover = TRUE)
  x <- random_engine_x(40, 5)
  y <- rnorm(40)
  kept <- engine_result(m, x, y, kernel = "pairs")
  for (threads in 1:2) {
    # A budget of one byte leaves no room for any plan: stretches of 256
    # nodes, several per tree, rewritten for every block of rows.
    streamed <- engine_result(m, x, y, memory_budget = 1, threads = threads, block_rows = 8)
    expect_equal(streamed$kernel, c(4L, 4L))
    expect_identical(streamed$row_loss, kept$row_loss)
    expect_identical(streamed$shap, kept$shap)
  }
  expect_lt(rel_err(kept$row_loss, brute_engine(m, x, y)$loss), 1e-10)
})
