# Sampled squares: antithetic pairs of feature permutations per row and
# tree, with the midpoint of the tree's expectation and prediction as a
# control variate. The estimates are unbiased, keep every row's total exact,
# and depend only on the seed, the row and the tree.

test_that("with two players a pair of permutations is every order: sampled equals exact", {
  set.seed(81)
  model <- random_engine_model(trees = 3, p = 2, leaves = 7, zero_cover = TRUE)
  x <- random_engine_x(60, 2)
  y <- rnorm(60)
  for (rule in c("sequential", "symmetric")) {
    exact <- mivra_loss(model, x, y, trees = rule, method = "exact")
    sampled <- mivra_loss(model, x, y, trees = rule, method = "sampled", pairs = 1)
    expect_equal(unclass(sampled), unclass(exact), tolerance = 1e-12)
  }
  # Two groups of a wider model are two players as well.
  wide <- random_engine_model(trees = 2, p = 5, leaves = 9)
  xw <- random_engine_x(40, 5)
  groups <- list(a = c("x1", "x2"), b = c("x3", "x4", "x5"))
  expect_equal(mivra_rsq(wide, xw, y[1:40], groups = groups, method = "sampled", pairs = 1)$rsq,
               mivra_rsq(wide, xw, y[1:40], groups = groups, method = "exact")$rsq,
               tolerance = 1e-12)
})

test_that("sampled shares are unbiased, keep the account and report their Monte Carlo error", {
  set.seed(82)
  model <- random_engine_model(trees = 4, p = 6, leaves = 14, zero_cover = TRUE)
  x <- random_engine_x(50, 6)
  y <- rnorm(50)
  exact <- mivra_rsq(model, x, y, method = "exact")
  expect_equal(unname(exact$mc_se), rep(0, 6))
  seeds <- 1:60
  est <- sapply(seeds, function(s) mivra_rsq(model, x, y, method = "sampled", pairs = 1, seed = s)$rsq)
  # Each estimate keeps the rows' totals exact.
  expect_equal(colSums(est), rep(sum(exact$rsq), length(seeds)), tolerance = 1e-10)
  spread <- apply(est, 1, stats::sd)
  expect_true(all(spread > 0))
  within <- abs(rowMeans(est) - exact$rsq) <= 4 * spread / sqrt(length(seeds)) + 1e-12
  expect_true(all(within))
  # The reported error is a conservative estimate of the spread over seeds,
  # and it is part of se.
  one <- mivra_rsq(model, x, y, method = "sampled", pairs = 1, seed = 1)
  expect_true(all(one$mc_se >= 0.5 * spread))
  expect_true(all(one$se >= one$mc_se))
  expect_true(all(one$se^2 >= exact$se^2 * 0.5))
  # Per-row shares: each row's total is its exact change in squared error.
  loss <- mivra_loss(model, x, y, method = "sampled", pairs = 3, seed = 9)
  expect_equal(rowSums(loss), rowSums(mivra_loss(model, x, y, method = "exact")),
               tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("one seed gives one answer on any thread count and in chunks; seeds differ", {
  skip_if_not_installed("future")
  set.seed(83)
  model <- random_engine_model(trees = 3, p = 5, leaves = 12)
  x <- random_engine_x(2300, 5)
  y <- rnorm(2300)
  one <- expect_same_across_threads_and_chunks(model, x, y, method = "sampled", pairs = 2, seed = 5)
  other <- mivra_rsq(model, x, y, method = "sampled", pairs = 2, seed = 6, threads = 1)
  expect_false(identical(other$rsq, one$rsq))
})

test_that("auto samples only trees whose exact squares cost far more, and picks enough pairs", {
  set.seed(84)
  small <- random_engine_model(trees = 3, p = 4, leaves = 8)
  x <- random_engine_x(200, 30)
  y <- rnorm(200)
  r <- mivra_rsq(small, x[, 1:4], y)
  expect_equal(r$sampled_trees, 0)
  expect_equal(unname(r$mc_se), rep(0, 4))
  # One deep tree over 30 features: its exact squares cost tens of times one
  # pair of permutations.
  deep <- general_trees_model(list(random_engine_tree(30, 600)), 30)
  r <- mivra_rsq(deep, x, y, pairs = 1)
  expect_equal(r$sampled_trees, 1)
  expect_output(print(r), "Sampled: the squares of 1 of 1 trees, 1 antithetic pair")
  # Left to choose, a pilot finds that a single tree needs more than one
  # pair for the Monte Carlo error to stay within a tenth of the rows'
  # standard error; at that many pairs exact squares are cheaper again.
  auto <- mivra_rsq(deep, x, y)
  expect_equal(auto$sampled_trees, 0)
  expect_equal(auto$rsq, mivra_rsq(deep, x, y, method = "exact")$rsq)
  r <- mivra_rsq(deep, x, y, method = "sampled")
  expect_gt(r$pairs, 1)
  row_se <- sqrt(pmax(r$se^2 - r$mc_se^2, 0))
  used <- r$mc_se > 0
  expect_true(all(r$mc_se[used] <= 0.15 * row_se[used] | r$pairs == 64))
  # Asking for exact squares of a small tree needs no sampling.
  expect_equal(mivra_rsq(small, x[, 1:4], y, method = "exact")$rsq,
               mivra_rsq(small, x[, 1:4], y, method = "auto")$rsq)
})

test_that("the sampling options are checked", {
  model <- random_engine_model(trees = 1, p = 2, leaves = 3)
  x <- random_engine_x(5, 2)
  y <- rnorm(5)
  cases <- list(
    list(quote(mivra_rsq(model, x, y, method = "fast")), "`method` must be \"auto\", \"exact\" or"),
    list(quote(mivra_rsq(model, x, y, pairs = 0)), "`pairs` must be one whole number"),
    list(quote(mivra_loss(model, x, y, pairs = 1.5)), "`pairs` must be one whole number"),
    list(quote(mivra_rsq(model, x, y, seed = -1)), "`seed` must be one whole number"),
    list(quote(mivra_rsq(model, x, y, seed = NA)), "`seed` must be one whole number"),
    list(quote(mivra_shap(model, x, seed = 1)), "Unknown argument"))
  for (k in cases) expect_error(eval(k[[1]]), k[[2]], info = deparse(k[[1]]))
})

test_that("the pilot's second run recomputes only the sampled trees and equals a whole run", {
  set.seed(85)
  x <- random_engine_x(1100, 30)
  # Small trees over a few features, computed exactly, and deep ones over all
  # thirty, which are sampled; noisy rows need a few pairs.
  trees <- c(lapply(1:3, function(i) random_engine_tree(4, 8)),
             lapply(1:2, function(i) random_engine_tree(30, 900)))
  model <- general_trees_model(trees[c(1, 4, 2, 5, 3)], 30, base_score = 0.5)
  y <- predict(model, x) + rnorm(1100, sd = 10)
  pilot <- mivra_plan(model, x, y, pairs = 1)
  expect_true(any(pilot$kernel == "sampled") && any(pilot$kernel != "sampled"))
  for (trees in c("sequential", "symmetric")) {
    auto <- mivra_rsq(model, x, y, trees = trees, threads = 2)
    expect_gt(auto$pairs, 1L)
    expect_gt(auto$sampled_trees, 0L)
    whole <- mivra_rsq(model, x, y, trees = trees, pairs = auto$pairs, threads = 2)
    expect_identical(auto[c("rsq", "se", "mc_se", "model_rsq")], whole[c("rsq", "se", "mc_se", "model_rsq")])
    expect_identical(unclass(mivra_loss(model, x, y, trees = trees)),
                     unclass(mivra_loss(model, x, y, trees = trees, pairs = auto$pairs)))
  }
  skip_if_not_installed("future")
  expect_same_across_threads_and_chunks(model, x, y)
})
