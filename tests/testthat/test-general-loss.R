test_that("loss decomposition is lambda^2 T2 - 2 lambda y S, with lambda near 1 taken as 1", {
  set.seed(11)
  grid <- c(-1, 0, 0.5, 1)
  tree <- random_general_tree(depth = 4, p = 4, grid = grid)
  x <- matrix(sample(grid, 60, replace = TRUE), 15, 4)
  y <- rnorm(15)
  S <- matrix(rnorm(60), 15, 4)
  tabs <- general_tables(length(tree$feature_uniq))
  loss <- function(lambda) native("_mivra_loss_treeshap", x, y, tree, tabs$V, tabs$Z, S, lambda)
  T <- run_t2(x, tree, tabs)
  expect_true(any(T != 0))
  expect_identical(loss(1), T - S * y * 2)
  expect_identical(loss(1 + 5e-13), loss(1))
  expect_identical(loss(1 - 9e-13), loss(1))
  expect_false(identical(loss(1 + 1e-9), loss(1)))
  for (lambda in c(2, 0.5, -1.5, 0)) {
    expect_equal(loss(lambda), lambda^2 * T - 2 * lambda * y * S, tolerance = 1e-14)
  }
  expect_true(all(loss(0) == 0))
  expect_identical(dim(native("_mivra_loss_treeshap", x[0, ], numeric(0), tree, tabs$V, tabs$Z,
                              S[0, ], 2)), c(0L, 4L))
})

test_that("loss decomposition of a single row matches the oracle through T2", {
  set.seed(12)
  tree <- random_general_tree(depth = 3, p = 3, grid = c(0, 1))
  x <- matrix(c(0, 1, 1), 1, 3)
  want <- 4 * oracle_t2(x, tree) - 4 * 0.7 * matrix(c(1, -1, 2), 1, 3)
  got <- native("_mivra_loss_treeshap", x, 0.7, tree, general_tables(3)$V, general_tables(3)$Z,
                matrix(c(1, -1, 2), 1, 3), 2)
  expect_equal(got, want, tolerance = 1e-12, ignore_attr = TRUE)
})
