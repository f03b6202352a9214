grid <- c(-1, 0, 0.3, 0.999999999, 1, 2)

random_x <- function(n, p, nan_rate = 0.15) {
  x <- matrix(sample(grid, n * p, replace = TRUE), n, p)
  x[runif(n * p) < nan_rate] <- NaN
  x
}

test_that("T2 rows equal brute-force Shapley values of the squared prediction on random trees", {
  set.seed(20261216)
  worst <- 0
  for (case in 1:40) {
    p <- 5L
    tree <- random_general_tree(depth = sample(1:5, 1), p = p, grid = grid,
                        xgboost_split = case %% 2 == 0, extra_uniq = case %% 3 != 0,
                        features = sample(0:(p - 1), 3))
    x <- random_x(12, p)
    x <- rbind(x, x[1:3, , drop = FALSE])  # repeated rows share a pattern
    want <- oracle_t2(x, tree)
    got <- run_t2(x, tree)
    expect_identical(dim(got), dim(x))
    worst <- max(worst, row_rel_error(got, want))
    # Efficiency: each row sums to G(all features) - G(none).
    games <- attr(want, "games")
    eff <- vapply(games, function(G) G[length(G)] - G[1], 1)
    expect_equal(rowSums(got), eff, tolerance = 1e-9)
    # Columns the tree does not list stay exactly 0.
    expect_true(all(got[, -(tree$feature_uniq + 1)] == 0))
  }
  expect_lt(worst, 1e-9)
})

test_that("T2 matches the oracle when pairs of paths carry up to 8 features", {
  set.seed(99)
  worst <- 0
  for (case in 1:6) {
    p <- 9L
    tree <- random_general_tree(depth = 6, p = p, grid = grid, xgboost_split = case %% 2 == 0,
                        features = sample(0:(p - 1), 8))
    x <- random_x(5, p, nan_rate = 0.1)
    want <- oracle_t2(x, tree)
    got <- run_t2(x, tree)
    worst <- max(worst, row_rel_error(got, want))
    eff <- vapply(attr(want, "games"), function(G) G[length(G)] - G[1], 1)
    expect_equal(rowSums(got), eff, tolerance = 1e-9)
  }
  expect_lt(worst, 1e-9)
})

test_that("wider tables, the flag and integer x do not change the result", {
  set.seed(7)
  tree <- random_general_tree(depth = 4, p = 4, grid = grid)
  x <- random_x(20, 4, nan_rate = 0)
  base <- run_t2(x, tree)
  expect_identical(run_t2(x, tree, general_tables(12)), base)
  expect_identical(run_t2(x, tree, flag = TRUE), base)
  xi <- matrix(sample(-2:2, 80, replace = TRUE), 20, 4)
  expect_identical(run_t2(xi, tree), run_t2(xi * 1.0, tree))
})

# One split on feature 0 at threshold 1, leaves 1 (left) and 2 (right).
stump <- function(...) {
  modifyList(list(children_left = c(1L, -1L, -1L), children_right = c(2L, -1L, -1L),
                  feature = c(0L, -2L, -2L), feature_uniq = 0L, threshold = c(1, -2, -2),
                  sample_weight = c(1, 2, 0.5), init_prediction = c(0, 3, -1),
                  max_depth = 1L, node_count = 3L), list(...))
}

test_that("the split rule: ties, single precision and missing values", {
  # Left: W = 2 -> phi = G({0}) - G({}) = (3 * 2)^2 - (3 - 1)^2 = 32.
  # Right: W = 0.5 -> (-0.5)^2 - 4 = -3.75.
  left <- 32; right <- -3.75
  cases <- list(
    list(tree = stump(), x = 1, want = left),                          # tie goes left in double
    list(tree = stump(xgboost_split = TRUE), x = 1, want = right),     # strict in single
    list(tree = stump(), x = 0.999999999, want = left),
    list(tree = stump(xgboost_split = TRUE), x = 0.999999999, want = right),  # both 1.0f
    list(tree = stump(xgboost_split = NA), x = 0.999999999, want = right),    # NA is true
    list(tree = stump(xgboost_split = 0L), x = 1, want = left),
    list(tree = stump(default_left = c(TRUE, FALSE, FALSE)), x = NaN, want = left),
    list(tree = stump(default_left = c(FALSE, TRUE, TRUE)), x = NaN, want = right),
    list(tree = stump(default_left = c(2L, 0L, 1L)), x = NaN, want = left),
    list(tree = stump(default_left = c(NA, TRUE, TRUE)), x = NA, want = right),
    list(tree = stump(), x = NaN, want = right),                        # default: right
    list(tree = stump(threshold = c(NaN, 0, 0)), x = -5, want = right)  # NaN threshold
  )
  for (cs in cases) {
    got <- run_t2(matrix(cs$x, 1, 1), cs$tree)
    expect_equal(got[1, 1], cs$want, tolerance = 1e-12)
  }
})

test_that("the reader truncates double indices and ignores unknown names", {
  set.seed(3)
  tree <- random_general_tree(depth = 3, p = 3, grid = grid)
  x <- random_x(10, 3)
  base <- run_t2(x, tree)
  bent <- tree
  bent$feature <- ifelse(tree$feature >= 0, tree$feature + 0.9, tree$feature)
  bent$children_left <- as.double(tree$children_left)
  bent$node_count <- tree$node_count + 0.5
  bent$comment <- "ignored"
  expect_identical(run_t2(x, bent), base)
})

test_that("zero rows, single-leaf trees and terminal nodes that are not leaves", {
  tree <- stump()
  expect_identical(run_t2(matrix(0, 0, 3), tree), matrix(0, 0, 3))
  expect_error(run_t2(matrix(0, 0, 3), tree[names(tree) != "threshold"]),
               "index='threshold'", fixed = TRUE)
  leaf <- list(children_left = -1L, children_right = -1L, feature = -2L, feature_uniq = c(1L, 0L),
               threshold = 0, sample_weight = 1, init_prediction = 5, max_depth = 0L,
               node_count = 1L)
  expect_identical(run_t2(matrix(1:6, 3, 2) * 1.0, leaf), matrix(0, 3, 2))
  # Node 2 is terminal (-2) but not a leaf: it takes no part in the game.
  odd <- stump(children_left = c(1L, -1L, -2L), init_prediction = c(0, 3, 100))
  x <- matrix(c(0, 2, NaN), 3, 1)
  expect_equal(run_t2(x, odd), oracle_t2(x, odd), tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(run_t2(x, odd)[, 1], c(9 * 4 - 9, -9, -9))
})
