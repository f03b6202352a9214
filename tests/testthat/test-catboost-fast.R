# The fast R-squared routine: the same shares as the leaf-cached routine when
# every value and threshold is exact in single precision, float-rounded
# routing otherwise, the spread of the per-row shares, and its checks.
fast_names <- c("rsq", "loss_sum", "n", "SST", "loss_sumsq", "sd_rsq")

# Equal within tol relative to the largest entry of `want`.
expect_close <- function(got, want, tol = 1e-10) {
  expect_identical(length(got), length(want))
  scale <- max(abs(want), 1)
  expect_lte(max(abs(got - want), 0), tol * scale)
}

test_that("float-exact forests give the leaf-cached routine's result", {
  set.seed(6505)
  grid <- c(-1, 0, 0.25, 0.5, 0.75, 1, 2.5)
  p <- 6
  n <- 9000  # two full blocks of 4096 rows and a shorter one
  x <- matrix(sample(grid, n * p, replace = TRUE), n, p)
  x[sample(length(x), 300)] <- NaN
  x[7, ] <- NA_real_
  y <- rnorm(n)
  for (depth_set in list(c(0, 1, 3), c(6, 2, 5, 4), c(8, 0, 7))) {
    model <- lapply(depth_set, random_sym_tree, p = p, grid = grid)
    for (base in c(0, 0.4)) {
      want <- r2_cached(x, y, model, base)
      got <- r2_fast(x, y, model, base)
      expect_identical(names(got), fast_names)
      expect_identical(got$n, want$n)
      expect_identical(got$SST, want$SST)
      expect_close(got$loss_sum, want$loss_sum)
      expect_close(got$rsq, want$rsq)
      expect_null(got$loss_sumsq)
      expect_null(got$sd_rsq)
    }
  }
})

test_that("small forests match the brute-force oracle, per feature and per row", {
  set.seed(77)
  grid <- c(0, 0.25, 0.5, 0.75, 1)
  p <- 4
  x <- matrix(sample(grid, 30 * p, replace = TRUE), 30, p)
  x[sample(length(x), 10)] <- NaN
  y <- rnorm(30)
  model <- lapply(c(3, 0, 4, 2), random_sym_tree, p = p, grid = grid)
  res <- r2_fast(x, y, model, 0.2, TRUE)
  shares <- oracle_share_matrix(x, y, model, 0.2)
  expect_close(res$loss_sum, oracle_loss_sum(x, y, model, 0.2))
  expect_close(res$loss_sum, colSums(shares))
  expect_close(res$loss_sumsq, colSums(shares^2))
  n <- nrow(x)
  v <- pmax((colSums(shares^2) - colSums(shares)^2 / n) / (n - 1), 0)
  expect_close(res$sd_rsq, sqrt(v * n) / sum((y - mean(y))^2))
  # The spread does not change the first four elements.
  expect_identical(res[1:4], r2_fast(x, y, model, 0.2, FALSE)[1:4])
})

test_that("with_sd over many rows: column sums of the per-row shares are loss_sum", {
  set.seed(11)
  grid <- c(0, 0.25, 0.5, 0.75, 1)
  p <- 3
  n <- 4500  # a full block and a short one
  x <- matrix(sample(grid, n * p, replace = TRUE), n, p)
  y <- x[, 1] + rnorm(n)
  model <- lapply(c(2, 3, 1), random_sym_tree, p = p, grid = grid)
  res <- r2_fast(x, y, model, 0, TRUE)
  shares <- oracle_share_matrix(x, y, model, 0)
  expect_close(res$loss_sum, colSums(shares), 1e-9)
  expect_close(res$loss_sumsq, colSums(shares^2), 1e-9)
  expect_true(all(res$sd_rsq >= 0))
})

test_that("routing decides on values and thresholds rounded to single precision", {
  tree <- sym_tree(0L, 0.1, c(1, 3), c(4, 6))
  y <- c(1, 4, 2)
  above <- cbind(c(0.1000000001, 0.9, 0.05))
  tied <- cbind(c(0.1, 0.9, 0.05))
  # 0.1000000001 rounds to the float of 0.1 and goes left, like 0.1 itself.
  expect_close(r2_fast(above, y, list(tree))$loss_sum, r2_cached(tied, y, list(tree))$loss_sum, 1e-14)
  expect_false(isTRUE(all.equal(r2_cached(above, y, list(tree))$loss_sum,
                                r2_cached(tied, y, list(tree))$loss_sum)))
  # A value a float step above the threshold goes right in both routines.
  step <- cbind(c(0.1 + 2^-26, 0.9, 0.05))
  expect_equal(r2_fast(step, y, list(tree))$loss_sum, r2_cached(step, y, list(tree))$loss_sum,
               tolerance = 1e-14)
  # NaN goes left at every split of its feature.
  nan <- cbind(c(NaN, 0.9, NA))
  expect_identical(r2_fast(nan, y, list(tree))$loss_sum,
                   r2_fast(cbind(c(-5, 0.9, -5)), y, list(tree))$loss_sum)
})

test_that("a feature with more than 255 distinct borders routes through 16-bit bins", {
  set.seed(5)
  thresholds <- (1:300) / 512
  model <- lapply(thresholds, function(t) sym_tree(0L, t, round(runif(2, -1, 1), 2), c(2, 3)))
  model <- c(model, list(sym_tree(c(1L, 0L), c(0.5, 0.25), c(1, -1, 2, 0), c(1, 2, 3, 4))))
  x <- cbind(sample(0:700, 5000, replace = TRUE) / 1024, sample(c(0, 0.5, 1), 5000, replace = TRUE))
  y <- rnorm(5000)
  expect_close(r2_fast(x, y, model, 0.1)$loss_sum, r2_cached(x, y, model, 0.1)$loss_sum)
})

test_that("empty models, single leaves, argument forms and untouched inputs", {
  x <- cbind(c(0.25, 0.75, 0.5), c(1, 2, 3))
  y <- c(1, 4, 2)
  empty <- r2_fast(x, y, list(), 0, TRUE)
  expect_identical(empty$loss_sum, c(0, 0))
  expect_identical(empty$rsq, c(0, 0))
  expect_identical(empty$SST, sum((y - mean(y))^2))
  expect_identical(empty$loss_sumsq, c(0, 0))
  expect_identical(empty$sd_rsq, c(0, 0))
  stump <- sym_tree(integer(0), numeric(0), 2.5, 3)
  tree <- sym_tree(0L, 0.5, c(1, 3), c(4, 6))
  expect_identical(r2_fast(x, y, list(stump))$loss_sum, c(0, 0))
  expect_equal(r2_fast(x, y, list(stump, tree), 0), r2_fast(x, y, list(tree), 2.5), tolerance = 1e-15)
  # No columns: numeric(0) everywhere, also for the spread.
  none <- r2_fast(matrix(0, 3, 0), y, list(stump), 0, TRUE)
  expect_identical(none$loss_sum, numeric(0))
  expect_identical(none$loss_sumsq, numeric(0))
  expect_identical(none$sd_rsq, numeric(0))
  # One row with a NaN response passes the variance check: sd_rsq is NA.
  one <- r2_fast(cbind(0.3, 1), NaN, list(stump), 0, TRUE)
  expect_identical(one$n, 1L)
  expect_true(all(is.na(one$sd_rsq) & !is.nan(one$sd_rsq)))
  expect_identical(one$loss_sumsq, c(0, 0))
  # Integer x, a logical flag given as a number, a matrix y, extra tree elements.
  xi <- cbind(c(0L, 1L, 1L), c(2L, 0L, 1L))
  expect_identical(r2_fast(xi, y, list(tree)), r2_fast(xi * 1.0, y, list(tree)))
  expect_identical(r2_fast(x, y, list(tree), 0, 1), r2_fast(x, y, list(tree), 0, TRUE))
  expect_identical(r2_fast(x, matrix(y), list(a = c(tree, list(z = "q")))), r2_fast(x, y, list(tree)))
  # x and y are read in place and left as they were.
  x0 <- x + 0
  y0 <- y + 0
  r2_fast(x, y, list(tree, stump), 0.5, TRUE)
  expect_identical(x, x0)
  expect_identical(y, y0)
})

test_that("every check gives its message, in order", {
  good <- sym_tree(c(1L, 0L), c(0.5, 1), c(1, 2, 3, 4), c(1, 2, 3, 4))
  spoil <- function(tree, ...) modifyList(tree, list(...))
  x <- cbind(c(0.2, 0.9, 2), c(1, 0, 3))
  y <- c(1, 2, 4)
  depth <- "Invalid CatBoost symmetric-tree depth."
  incomplete <- "Fast CatBoost MIVRA requires a complete symmetric numeric tree."
  bad_split <- "CatBoost split feature or threshold is invalid for the supplied x."
  not_shared <- "Fast CatBoost MIVRA requires one shared split per level."
  bad_cover <- "Invalid CatBoost tree cover or value."
  cases <- list(
    list(matrix(0, 0, 2), numeric(0), list(good), "x must contain at least one row."),
    list(x, c(1, 2), list(list(a = 1)), "y must have one value per row of x."),
    list(x, y, list(good, list(a = 1)), "Index out of bounds: [index='children_left']."),
    list(x, y, list(spoil(good, max_depth = c(1L, 2L))), "Expecting a single value: [extent=2]."),
    list(x, y, list(spoil(good, max_depth = 30L, node_count = .Machine$integer.max)), depth),
    list(x, y, list(spoil(good, max_depth = -1L, node_count = 0L)), depth),
    list(x, y, list(spoil(good, node_count = 6L)), incomplete),
    list(x, y, list(spoil(good, value = c(good$value, 0))), incomplete),
    list(x, y, list(spoil(good, feature = c(2L, 0L, 0L, -2L, -2L, -2L, -2L))), bad_split),
    list(x, y, list(spoil(good, feature = c(1L, -1L, -1L, -2L, -2L, -2L, -2L))), bad_split),
    list(x, y, list(spoil(good, threshold = c(0.5, Inf, Inf, 0, 0, 0, 0))), bad_split),
    list(x, y, list(spoil(good, threshold = c(NaN, 1, 1, 0, 0, 0, 0))), bad_split),
    list(x, y, list(spoil(good, feature = c(1L, 0L, 1L, -2L, -2L, -2L, -2L))), not_shared),
    list(x, y, list(spoil(good, threshold = c(0.5, 1, 1.5, 0, 0, 0, 0))), not_shared),
    list(x, y, list(spoil(good, children_right = c(2L, 4L, 5L, -1L, -1L, -1L, -1L))), not_shared),
    list(x, y, list(spoil(good, children_left = c(1L, 3L, 5L, -1L, 0L, -1L, -1L))), incomplete),
    list(x, y, list(spoil(good, n_node_samples = c(10, 3, 7, 1, 2, 3, 0))), bad_cover),
    list(x, y, list(spoil(good, n_node_samples = c(NaN, 3, 7, 1, 2, 3, 4))), bad_cover),
    list(x, y, list(spoil(good, value = c(0, 0, 0, 1, 2, -Inf, 4))), bad_cover),
    list(x, y, list(spoil(good, threshold = c(1e39, 1, 1, 0, 0, 0, 0))), "CatBoost split metadata is invalid."),
    list(x, c(2, 2, 2), list(good), "Cannot compute R2 decomposition when y has zero variance."),
    # Order: x before y, y before the trees, the first bad tree before a later
    # one, shared splits before covers, every tree before the plan and the
    # plan before the variance of y.
    list(matrix(0, 0, 2), c(1, 2), list(list(a = 1)), "x must contain at least one row."),
    list(x, y, list(spoil(good, node_count = 6L), spoil(good, max_depth = 40L)), incomplete),
    list(x, y, list(spoil(good, feature = c(1L, 0L, 1L, -2L, -2L, -2L, -2L),
                          n_node_samples = rep(0, 7))), not_shared),
    list(x, y, list(spoil(good, threshold = c(1e39, 1, 1, 0, 0, 0, 0)), spoil(good, value = rep(NaN, 7))),
         bad_cover),
    list(x, c(2, 2, 2), list(spoil(good, threshold = c(1e39, 1, 1, 0, 0, 0, 0))),
         "CatBoost split metadata is invalid."))
  for (case in cases) {
    expect_error(r2_fast(case[[1]], case[[2]], case[[3]], 0, TRUE), case[[4]], fixed = TRUE)
  }
  # A depth of 29 passes the depth check (and then fails on its node count).
  expect_error(r2_fast(x, y, list(spoil(good, max_depth = 29L))), incomplete, fixed = TRUE)
  expect_error(r2_fast(c(0.2, 0.9, 2), y, list(good)), "Not a matrix.", fixed = TRUE)
  expect_error(r2_fast(x, y, list(good), 0, c(TRUE, FALSE)), "Expecting a single value: [extent=2].",
               fixed = TRUE)
  # R keeps running and the routine still works after every failure.
  expect_identical(r2_fast(x, y, list(good))$n, 3L)
})

test_that("the fast routine heads the registration table", {
  nm <- vapply(getDLLRegisteredRoutines("mivra")$.Call, function(r) r$name, "")
  expect_identical(unname(nm[1:2]), c("_mivra_catboost_mivra_r2_fast", "_mivra_catboost_mivra_r2_leaf_cached_nogroup"))
  expect_identical(getDLLRegisteredRoutines("mivra")$.Call[[1]]$numParameters, 5L)
})
