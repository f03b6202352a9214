# The product-tree routine against the tree driver and the brute-force oracle.
ol2d_grid <- c(-1, 0, 0.3, 0.999999999, 1, 2)

run_ol2d <- function(x, tree, tabs = general_tables(length(tree$feature_uniq)), flag = FALSE) {
  native("_mivra_T2_ol2d", x, tree, tabs$V, tabs$Z, flag)
}

ol2d_x <- function(n, p, nan_rate = 0.15) {
  x <- matrix(sample(ol2d_grid, n * p, replace = TRUE), n, p)
  x[runif(n * p) < nan_rate] <- NaN
  x
}

test_that("T2_ol2d equals T2 and the brute-force oracle on random trees", {
  set.seed(4711)
  worst_oracle <- 0
  worst_t2 <- 0
  for (case in 1:40) {
    p <- 5L
    tree <- random_general_tree(depth = sample(1:5, 1), p = p, grid = ol2d_grid,
                        xgboost_split = case %% 2 == 0, extra_uniq = FALSE,
                        features = sample(0:(p - 1), 3))
    x <- ol2d_x(12, p)
    x <- rbind(x, x[1:3, , drop = FALSE])
    want <- oracle_t2(x, tree)
    got <- run_ol2d(x, tree)
    expect_identical(dim(got), dim(x))
    worst_oracle <- max(worst_oracle, row_rel_error(got, want))
    worst_t2 <- max(worst_t2, row_rel_error(got, run_t2(x, tree)))
    # Repeated rows share a pattern and get identical rows.
    expect_identical(got[13:15, ], got[1:3, ])
    # Columns the tree never splits on stay exactly 0.
    unused <- setdiff(seq_len(p) - 1L, tree$feature[tree$children_left >= 0])
    expect_true(all(got[, unused + 1] == 0))
  }
  expect_lt(worst_oracle, 1e-9)
  expect_lt(worst_t2, 1e-9)
})

test_that("T2_ol2d stays exact when leaf pairs carry up to 39 features", {
  set.seed(31)
  worst <- 0
  for (tree in list(chain_general_tree(20), fork_general_tree(12), fork_general_tree(20))) {
    p <- max(tree$feature) + 1L
    x <- matrix(rnorm(3 * p), 3, p)
    worst <- max(worst, row_rel_error(run_ol2d(x, tree), pair_product_oracle(x, tree)))
  }
  expect_lt(worst, 1e-12)
})

# Stump on feature 1 of 3: leaf values 2 and -1, weights 0.7 and 1.3.
ol2d_stump <- list(children_left = c(1L, -1L, -1L), children_right = c(2L, -1L, -1L),
                   feature = c(1L, -2L, -2L), feature_uniq = 1L, threshold = c(0.5, 0, 0),
                   sample_weight = c(1, 0.7, 1.3), init_prediction = c(0, 2, -1),
                   default_left = c(TRUE, FALSE, FALSE), max_depth = 1L, node_count = 3L)

test_that("the stump gives 0.96 left and 0.69 right; tables and flag are not used", {
  x <- matrix(c(9, 9, 9, 9, 0, 1, NaN, 0.5, 9, 9, 9, 9), 4, 3)
  want <- cbind(0, c(0.96, 0.69, 0.96, 0.96), 0)
  expect_equal(run_ol2d(x, ol2d_stump), want, tolerance = 1e-14)
  junk <- matrix(complex(real = rnorm(6), imaginary = rnorm(6)), 2, 3)
  empty <- matrix(complex(0), 0, 0)
  base <- run_ol2d(x, ol2d_stump)
  expect_identical(native("_mivra_T2_ol2d", x, ol2d_stump, junk, empty, TRUE), base)
  expect_identical(native("_mivra_T2_ol2d", x, ol2d_stump, empty, junk, FALSE), base)
  # Single precision: 0.5 is not below 0.5, so the tie goes right.
  expect_equal(run_ol2d(x, modifyList(ol2d_stump, list(xgboost_split = TRUE)))[4, 2], 0.69,
               tolerance = 1e-14)
})

test_that("zero rows, single-leaf trees and features outside feature_uniq", {
  expect_identical(run_ol2d(matrix(0, 0, 3), ol2d_stump), matrix(0, 0, 3))
  leaf <- list(children_left = -1L, children_right = -1L, feature = -2L, feature_uniq = integer(0),
               threshold = 0, sample_weight = 1, init_prediction = 5, max_depth = 0L,
               node_count = 1L)
  expect_identical(run_ol2d(matrix(1:6, 3, 2) * 1.0, leaf), matrix(0, 3, 2))
  # The routine attributes to the features split on, whatever feature_uniq lists.
  x <- matrix(c(0, 0, 1, 1, 0, 0), 2, 3)
  expect_identical(run_ol2d(x, modifyList(ol2d_stump, list(feature_uniq = c(0L, 2L)))),
                   run_ol2d(x, ol2d_stump))
})

test_that("trees with a child weight that is not positive and finite are refused", {
  x <- matrix(0, 2, 3)
  shown <- c("0", "-0.5", "inf", "nan", "nan")
  weights <- c(0, -0.5, Inf, NaN, NA)
  for (i in seq_along(weights)) {
    bad <- modifyList(ol2d_stump, list(sample_weight = c(1, 0.7, weights[i])))
    expect_error(run_ol2d(x, bad), sprintf("Bad sample_weight=%s at node v=2", shown[i]),
                 fixed = TRUE)
  }
  # The root's own entry is never used.
  expect_equal(run_ol2d(x, modifyList(ol2d_stump, list(sample_weight = c(NaN, 0.7, 1.3)))),
               run_ol2d(x, ol2d_stump))
})

test_that("a tree whose product tree exceeds 32-bit counts is refused with a message", {
  k <- 40000L  # a chain of k splits: 2k + 1 nodes, k + 1 terminal
  nc <- 2L * k + 1L
  v <- seq_len(nc) - 1L
  internal <- v %% 2L == 0L & v < 2L * k
  chain <- list(children_left = ifelse(internal, v + 1L, -1L),
                children_right = ifelse(internal, v + 2L, -1L),
                feature = ifelse(internal, 0L, -2L), feature_uniq = 0L,
                threshold = numeric(nc), sample_weight = rep(1, nc), init_prediction = rep(1, nc),
                max_depth = k, node_count = nc)
  expect_error(run_ol2d(matrix(0, 1, 1), chain, tabs = general_tables(1)),
               "its product tree would have 3200160001 pair nodes, more than 2147483647",
               fixed = TRUE)
})
