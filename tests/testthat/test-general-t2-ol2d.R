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
