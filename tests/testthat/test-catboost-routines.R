example_tree <- function() sym_tree(0L, 0.5, c(1, 3), c(4, 6))

test_that("the one-tree examples come out as worked by hand", {
  x <- cbind(c(0.2, 0.9), c(7, -7), c(1, 1))
  expect_equal(t0_matrix(x, list(example_tree())), cbind(c(-1.2, 0.8), 0, 0), tolerance = 1e-14)
  res <- r2_cached(x[, 1, drop = FALSE], c(1, 4), list(example_tree()), 0)
  expect_identical(names(res), c("rsq", "loss_sum", "n", "SST"))
  expect_identical(res$n, 2L)
  expect_true(is.double(res$rsq) && is.double(res$loss_sum) && is.double(res$SST))
  expect_null(attributes(res$rsq))
  expect_equal(res$loss_sum, -3.68, tolerance = 1e-14)
  expect_equal(res$SST, 4.5)
  expect_equal(res$rsq, 3.68 / 4.5, tolerance = 1e-14)
  expect_equal(round(res$rsq, 6), 0.817778)
  twice <- r2_cached(x[, 1, drop = FALSE], c(1, 4), list(example_tree(), example_tree()), 0)
  expect_equal(twice$loss_sum, -4.96, tolerance = 1e-14)
  expect_equal(round(twice$rsq, 6), 1.102222)
})

test_that("two identical trees give exactly twice the T0 of one", {
  set.seed(3)
  tree <- random_sym_tree(5, 4, c(0.25, 0.5, 0.75))
  x <- matrix(sample(c(0, 0.25, 0.5, 0.75, 1), 120, replace = TRUE), 30, 4)
  expect_identical(t0_matrix(x, list(tree, tree)), 2 * t0_matrix(x, list(tree)))
})

test_that("random trees match the brute-force Shapley oracle in both routines", {
  set.seed(20261216)
  grid <- c(0, 0.25, 0.5, 0.75, 1)
  p <- 6
  x <- matrix(sample(grid, 40 * p, replace = TRUE), 40, p)
  x[sample(length(x), 25)] <- NaN
  x[3, ] <- NA_real_
  y <- rnorm(40)
  for (depth_set in list(0:3, 4:6, c(7, 8, 2))) {
    model <- lapply(depth_set, random_sym_tree, p = p, grid = grid)
    want <- oracle_t0_matrix(x, model)
    got <- t0_matrix(x, model)
    expect_equal(got, want, tolerance = 1e-10)
    base <- 0.3
    res <- r2_cached(x, y, model, base)
    want_loss <- oracle_loss_sum(x, y, model, base)
    expect_equal(res$loss_sum, want_loss, tolerance = 1e-10)
    sst <- sum((y - mean(y))^2)
    expect_equal(res$SST, sst, tolerance = 1e-14)
    expect_equal(res$rsq, -res$loss_sum / res$SST, tolerance = 1e-15)
    # Another starting prediction moves the first tree's residuals.
    expect_false(isTRUE(all.equal(r2_cached(x, y, model, base + 1)$loss_sum, res$loss_sum)))
  }
})

test_that("a depth-0 tree adds no terms but moves the running prediction", {
  stump <- sym_tree(integer(0), numeric(0), 2.5, 3)
  x <- cbind(c(0.2, 0.9, 0.4), c(1, 2, 3))
  y <- c(1, 4, 2)
  expect_identical(t0_matrix(x, list(stump)), matrix(0, 3, 2))
  expect_identical(r2_cached(x, y, list(stump))$loss_sum, c(0, 0))
  expect_equal(r2_cached(x, y, list(stump, example_tree()), 0),
               r2_cached(x, y, list(example_tree()), 2.5), tolerance = 1e-15)
})

test_that("empty models, empty x and other argument forms", {
  x <- cbind(c(0.2, 0.9), c(1, 2))
  expect_identical(t0_matrix(x, list()), matrix(0, 2, 2))
  res <- r2_cached(x, c(1, 4), list(), 0)
  expect_identical(res$loss_sum, c(0, 0))
  expect_identical(res$rsq, c(0, 0))
  expect_identical(res$SST, 4.5)
  # No rows: a 0 x p matrix, and the trees are still read and checked.
  empty <- matrix(0, 0, 3)
  expect_identical(t0_matrix(empty, list(example_tree())), matrix(0, 0, 3))
  expect_error(t0_matrix(empty, list(list(a = 1))), "Index out of bounds: [index='children_left'].",
               fixed = TRUE)
  none <- r2_cached(empty, c(1, 2, 6), list(example_tree()), 0)
  expect_identical(none$n, 0L)
  expect_identical(none$loss_sum, c(0, 0, 0))
  expect_equal(none$SST, 14)
  # Integer x and a tree given with double indices read the same as doubles.
  xi <- matrix(c(0L, 1L, 1L, 0L), 2, 2)
  tree <- example_tree()
  dtree <- lapply(tree, as.double)
  expect_identical(t0_matrix(xi, list(dtree)), t0_matrix(xi * 1.0, list(tree)))
  # Names of the model are ignored; a tree may carry extra elements.
  expect_identical(t0_matrix(x, list(a = c(tree, list(extra = "z")))), t0_matrix(x, list(tree)))
  # A longer y is used whole for SST; the rows use its first values.
  long <- r2_cached(x[, 1, drop = FALSE], c(1, 4, 10), list(example_tree()), 0)
  expect_identical(long$loss_sum, r2_cached(x[, 1, drop = FALSE], c(1, 4), list(example_tree()), 0)$loss_sum)
  expect_equal(long$SST, sum((c(1, 4, 10) - 5)^2))
})

test_that("ties and missing values go left", {
  tree <- sym_tree(c(1L, 0L), c(2, 0.5), c(10, 20, 30, 40), c(1, 1, 1, 1))
  # Rows: (x0, x1) = (0.7, 2) -> leaf 0 (tie at level 0, right at level 1);
  # (NaN, 2.5) -> leaf 2; (0.5, NA) -> leaf 0.
  x <- rbind(c(0.7, 2), c(NaN, 2.5), c(0.5, NA))
  want <- oracle_t0_matrix(x, list(tree))
  expect_equal(t0_matrix(x, list(tree)), want, tolerance = 1e-12)
  expect_equal(t0_matrix(x[1, , drop = FALSE], list(tree)),
               t0_matrix(rbind(c(1, 1)), list(tree)))
})

test_that("y of the wrong length and zero variance are refused", {
  x <- cbind(c(0.2, 0.9, 0.5))
  expect_error(r2_cached(x, c(1, 4), list(example_tree())), "y must have one value per row of x.",
               fixed = TRUE)
  expect_error(r2_cached(x, numeric(0), list()), "y must have one value per row of x.", fixed = TRUE)
  zero <- "Cannot compute R2 decomposition when y has zero variance."
  expect_error(r2_cached(x, c(2, 2, 2), list(example_tree())), zero, fixed = TRUE)
  expect_error(r2_cached(x[1, , drop = FALSE], 5, list()), zero, fixed = TRUE)
  expect_error(r2_cached(matrix(0, 0, 1), numeric(0), list()), zero, fixed = TRUE)
  # A bad tree is reported before the variance of y is looked at.
  bad <- example_tree()
  bad$node_count <- 5L
  expect_error(r2_cached(x, c(2, 2, 2), list(bad)),
               "Leaf-cached CatBoost MIVRA baseline supports symmetric numeric trees only.", fixed = TRUE)
  # A NaN in y passes and gives NaN shares.
  res <- r2_cached(x, c(1, NaN, 3), list(example_tree()))
  expect_true(all(is.nan(res$rsq)))
})
