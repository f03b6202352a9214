# A stump on column 0 (left leaf 1, right leaf 2) and a small two-level tree.
stump <- make_tree(c(1, -1, -1), c(2, -1, -1), c(0, 0, 0), c(0.5, 0, 0), c(0, -1, 3), c(10, 1, 3))

test_that("values match brute-force Shapley values on random trees", {
  set.seed(20261216)
  worst <- 0
  for (rep in 1:60) {
    p <- sample(3:5, 1)
    tree <- random_shap_tree(n_feat = sample(2:p, 1), max_depth = sample(1:6, 1))
    x <- random_rows(12, p)
    phi <- treeshap(x, tree)
    expect_identical(dim(phi), c(12L, p))
    worst <- max(worst, relative_error(phi, shapley_brute_force(tree, x)))
    # Efficiency: each row adds up to the output minus the cover-weighted mean.
    expect_lt(relative_error(rowSums(phi), tree_output(tree, x) - expected_output(tree)), 1e-10)
  }
  expect_lt(worst, 1e-10)
})

test_that("a feature split on again keeps one element with the fractions multiplied in", {
  # Column 0 is split at the root and again in both subtrees; column 1 below.
  tree <- make_tree(left = c(1, 3, 5, -1, -1, 7, -1, -1, -1),
                    right = c(2, 4, 6, -1, -1, 8, -1, -1, -1),
                    feature = c(0, 0, 0, 0, 0, 1, 0, 0, 0),
                    threshold = c(0, -1, 1, 0, 0, 0.5, 0, 0, 0),
                    value = c(NaN, NaN, NaN, 1, 2, NaN, 4, 8, 16),
                    cover = c(50, 20, 30, 5, 15, 12, 18, 0, 12))
  x <- rbind(c(-2, 0), c(-0.5, 1), c(0.5, 0.5), c(0.5, 2), c(3, NaN), c(0, 0.5), c(NaN, NaN))
  phi <- treeshap(x, tree)
  expect_lt(relative_error(phi, shapley_brute_force(tree, x)), 1e-12)
  # Rows that never reach the cover-0 leaf still see it weighted 0 when column 1 is unfixed.
  expect_equal(rowSums(phi), tree_output(tree, x) - expected_output(tree), tolerance = 1e-12)
})

test_that("ties go left, NaN goes right, unused features and single leaves give zeros", {
  x <- rbind(c(0.5, 7), c(0.4999, 7), c(0.5000001, 7), c(NaN, 7), c(NA, 7))
  phi <- treeshap(x, stump)
  # Expectation 3 * 3 / 4 - 1 / 4 = 2; left rows get -1 - 2, right rows 3 - 2.
  expect_identical(phi[, 1], c(-3, -3, 1, 1, 1))
  expect_identical(phi[, 2], rep(0, 5))
  nan_split <- stump
  nan_split$threshold[1] <- NaN
  expect_identical(treeshap(x, nan_split)[, 1], rep(1, 5))
  leaf <- make_tree(-1, -1, -5, NaN, 42, NaN)
  expect_identical(treeshap(x, leaf), matrix(0, 5, 2))
  # A leaf's cover is never read at the root, and a leaf's feature may be anything.
  expect_identical(treeshap(x[, 1, drop = FALSE], make_tree(-7, -2, 12, 0, 1, -1)), matrix(0, 5, 1))
})

test_that("zero rows give a 0 x p matrix; integer x gives the double result", {
  expect_identical(treeshap(matrix(0, 0, 3), stump), matrix(0, 0, 3))
  xi <- matrix(c(-1L, 0L, 1L, 2L), 2, 2)
  expect_identical(treeshap(xi, stump), treeshap(matrix(as.numeric(xi), 2, 2), stump))
  expect_error(treeshap(c(1, 2), stump), "Not a matrix.", fixed = TRUE)
})

test_that("bad trees are refused with the first failing check, also without rows", {
  alter <- function(...) modifyList(stump, list(...))
  msg_len <- "compute_treeshap: tree arrays must have the same positive length"
  cases <- list(
    list(make_tree(integer(0), integer(0), integer(0), numeric(0), numeric(0), numeric(0)), msg_len),
    list(alter(right = c(2L, -1L)), msg_len),
    list(alter(feature = c(0L, 0L, 0L, 0L)), msg_len),
    list(alter(threshold = 0.5), msg_len),
    list(alter(value = numeric(2)), msg_len),
    list(alter(cover = numeric(4)), msg_len),
    list(alter(left = c(1L, -1L, 0L)), "compute_treeshap: invalid children at node 2"),
    list(alter(right = c(-1L, -1L, -1L)), "compute_treeshap: invalid children at node 0"),
    list(alter(right = c(3L, -1L, -1L)), "compute_treeshap: invalid children at node 0"),
    list(alter(left = c(-2L, -1L, -1L), right = c(-1L, 5L, -1L)), "compute_treeshap: invalid children at node 1"),
    list(alter(feature = c(-1L, 0L, 0L)), "compute_treeshap: invalid split feature at node 0"),
    list(alter(feature = c(2L, 0L, 0L)), "compute_treeshap: invalid split feature at node 0"),
    # Children are checked before the feature of the same node, nodes in index order.
    list(alter(feature = c(9L, 0L, 0L), right = c(7L, -1L, -1L)), "compute_treeshap: invalid children at node 0"),
    list(alter(feature = c(9L, 0L, 0L), right = c(2L, 1L, -1L)), "compute_treeshap: invalid split feature at node 0")
  )
  for (x in list(matrix(0, 3, 2), matrix(0, 0, 2))) {
    for (case in cases) expect_error(treeshap(x, case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("a node graph that reaches a node twice is refused before any walk", {
  cycle <- make_tree(c(1, 0, -1), c(2, 2, -1), c(0, 0, 0), c(0, 0, 0), c(0, 0, 0), c(1, 1, 1))
  self_loop <- make_tree(c(0, -1), c(1, -1), c(0, 0), c(0, 0), c(0, 0), c(1, 1))
  two_parents <- make_tree(c(1, 3, 3, -1, -1), c(2, 4, 4, -1, -1), numeric(5), numeric(5), numeric(5),
                           rep(1, 5))
  for (tree in list(cycle, self_loop, two_parents)) {
    for (x in list(matrix(0, 2, 1), matrix(0, 0, 1))) {
      expect_error(treeshap(x, tree), "is reached twice from the root; the arrays must describe a tree")
    }
  }
  expect_error(treeshap(matrix(0, 1, 1), self_loop), "node 0 is reached twice", fixed = TRUE)
  expect_error(treeshap(matrix(0, 1, 1), cycle), "node 0 is reached twice", fixed = TRUE)
  # Nodes that the root does not reach are validated but never walked.
  orphan <- make_tree(c(1, -1, -1, 3), c(2, -1, -1, 3), c(0, 0, 0, 0), c(0, 0, 0, 0), c(0, 1, 2, 0), c(0, 1, 1, 0))
  expect_identical(treeshap(matrix(c(-1, 1), 2, 1), orphan), matrix(c(-0.5, 0.5), 2, 1))
})

test_that("trees down to depth 4096 are walked, deeper ones are refused", {
  # A chain: node 2k splits on column k %% 3 with a leaf on the left and the
  # next split on the right.
  chain <- function(depth) {
    k <- 0:(depth - 1)
    internal <- 2 * k
    m <- 2 * depth + 1
    left <- rep(-1L, m); right <- rep(-1L, m)
    left[internal + 1] <- internal + 1L
    right[internal + 1] <- internal + 2L
    feature <- integer(m); feature[internal + 1] <- k %% 3L
    threshold <- numeric(m); threshold[internal + 1] <- -k / depth
    value <- seq_len(m) %% 7 - 3
    cover <- rep(1, m)
    make_tree(left, right, feature, threshold, value, cover)
  }
  tree <- chain(4096)
  x <- rbind(c(0.5, 0.5, 0.5), c(-0.5, 0.2, -2), c(-2, -2, -2))
  phi <- treeshap(x, tree)
  expect_true(all(is.finite(phi)))
  expect_equal(rowSums(phi), tree_output(tree, x) - sum(tree$value[tree$left < 0] * 2^-c(1:4096, 4096)),
               tolerance = 1e-10)
  expect_error(treeshap(x, chain(4097)),
               "compute_treeshap: tree depth 4097 exceeds the supported maximum of 4096", fixed = TRUE)
})

test_that("child covers are checked where the walk reaches the parent", {
  bad_covers <- list(c(0, 0), c(Inf, 1), c(1, NaN), c(-1, 2), c(NA, 1), c(1e308, 1e308))
  for (cv in bad_covers) {
    tree <- stump
    tree$cover[2:3] <- cv
    expect_error(treeshap(matrix(0, 1, 1), tree),
                 "compute_treeshap: child covers at node 0 must be finite, non-negative, and have a positive sum",
                 fixed = TRUE)
    expect_identical(treeshap(matrix(0, 0, 1), tree), matrix(0, 0, 1))
  }
  # Node 2 has cover 0 and bad covers below it: the walk enters it only for
  # samples that go right at the root.
  tree <- make_tree(c(1, -1, 3, -1, -1), c(2, -1, 4, -1, -1), c(0, 0, 0, 0, 0), c(0, 0, 1, 0, 0),
                    c(NaN, 1, NaN, 5, 7), c(9, 4, 0, NaN, 2))
  expect_identical(treeshap(matrix(-1, 2, 1), tree), matrix(0, 2, 1))
  expect_error(treeshap(matrix(c(-1, 1), 2, 1), tree), "child covers at node 2", fixed = TRUE)
  # Both subtrees hold bad covers: the hot child is walked first, so its
  # subtree is the one reported.
  tree <- make_tree(c(1, 3, 5, -1, -1, -1, -1), c(2, 4, 6, -1, -1, -1, -1), integer(7), numeric(7),
                    numeric(7), c(1, 1, 1, Inf, 1, -1, 1))
  expect_error(treeshap(matrix(-1, 1, 1), tree), "child covers at node 1", fixed = TRUE)
  expect_error(treeshap(matrix(1, 1, 1), tree), "child covers at node 2", fixed = TRUE)
})
