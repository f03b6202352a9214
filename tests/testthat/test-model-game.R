# The whole-model game: the same players known in every tree at once,
# v(S) = sum_i (y_i - base - sum_t w_t E[f_t | x_S])^2.

test_that("the whole-model game equals brute force, with NaN routing, zero covers and groups", {
  set.seed(101)
  for (case in 1:2) {
    model <- random_engine_model(trees = 3, p = 4, leaves = 7, zero_cover = case == 2,
                                 rule = c("le", "float_lt")[case])
    x <- random_engine_x(15, 4)
    y <- rnorm(15)
    got <- mivra_loss(model, x, y, game = "model", threads = 1)
    expect_equal(unclass(got), brute_model_game(model, x, y), tolerance = 1e-10,
                 ignore_attr = TRUE)
  }
  grouped <- mivra_loss(model, x, y, game = "model", groups = list(ab = c("x1", "x2")))
  expect_equal(unclass(grouped), brute_model_game(model, x, y, list(1:2, 3, 4)),
               tolerance = 1e-10, ignore_attr = TRUE)
  r <- mivra_rsq(model, x, y, game = "model")
  expect_identical(r$trees, "model")
  base <- attr(mivra_shap(model, x), "baseline")
  expect_equal(r$unattributed, -length(y) * (mean(y) - base)^2 / r$SST, tolerance = 1e-10)
  expect_equal(r$model_rsq, 1 - sum((y - predict(model, x))^2) / r$SST, tolerance = 1e-12)
})

test_that("the whole-model game does not change when a tree is split into two half-weight copies", {
  set.seed(102)
  model <- random_engine_model(trees = 3, p = 5, leaves = 9)
  x <- random_engine_x(60, 5)
  y <- rnorm(60)
  split <- general_trees_model(c(model$trees, model$trees[3]), 5, base_score = model$base_score,
                               scale = c(model$scale[1:2], model$scale[3] / 2, model$scale[3] / 2))
  whole <- mivra_rsq(model, x, y, game = "model")
  expect_equal(mivra_rsq(split, x, y, game = "model")$rsq, whole$rsq, tolerance = 1e-10)
  reversed <- model
  reversed$trees <- rev(model$trees)
  reversed$scale <- rev(model$scale)
  expect_equal(mivra_rsq(reversed, x, y, game = "model")$rsq, whole$rsq, tolerance = 1e-10)
  # The per-tree rules are not invariant to such a split, by design.
  expect_gt(max(abs(mivra_rsq(split, x, y, trees = "symmetric")$rsq -
                    mivra_rsq(model, x, y, trees = "symmetric")$rsq)), 1e-8)
})

test_that("the whole-model game is the same in chunks and threads, and its limits are stated", {
  skip_if_not_installed("future")
  set.seed(103)
  model <- random_engine_model(trees = 4, p = 6, leaves = 10)
  x <- random_engine_x(2200, 6)
  y <- rnorm(2200)
  expect_same_across_threads_and_chunks(model, x, y, game = "model")
  wide <- general_trees_model(list(random_engine_tree(25, 30)), 25)
  expect_error(mivra_rsq(wide, random_engine_x(5, 25), rnorm(5), game = "model", method = "exact"),
               "exactly for up to 20 players; this model has 25")
  expect_error(mivra_rsq(model, x, y, game = "all"), "`game` must be \"trees\" or \"model\"")
})

test_that("the sampled whole-model game is unbiased, exact in each row's total, and seeded", {
  skip_if_not_installed("future")
  set.seed(104)
  model <- random_engine_model(trees = 3, p = 5, leaves = 9, zero_cover = TRUE)
  x <- random_engine_x(40, 5)
  y <- rnorm(40)
  exact <- mivra_rsq(model, x, y, game = "model")
  expect_equal(unname(exact$mc_se), rep(0, 5))
  est <- sapply(1:60, function(s) {
    mivra_rsq(model, x, y, game = "model", method = "sampled", pairs = 1, seed = s)$rsq
  })
  expect_equal(colSums(est), rep(sum(exact$rsq), 60), tolerance = 1e-10)
  spread <- apply(est, 1, stats::sd)
  expect_true(all(abs(rowMeans(est) - exact$rsq) <= 4 * spread / sqrt(60) + 1e-12))
  one <- mivra_rsq(model, x, y, game = "model", method = "sampled", pairs = 1, seed = 1)
  expect_true(all(one$mc_se >= 0.5 * spread))
  expect_equal(one$sampled_trees, 3)
  loss <- mivra_loss(model, x, y, game = "model", method = "sampled", pairs = 2, seed = 3)
  expect_equal(rowSums(loss), rowSums(mivra_loss(model, x, y, game = "model")), tolerance = 1e-10,
               ignore_attr = TRUE)
  # Two players: one antithetic pair is every order, so sampling is exact.
  two <- mivra_rsq(model, x, y, game = "model", method = "sampled", pairs = 1,
                   groups = list(a = c("x1", "x2"), b = c("x3", "x4", "x5")))
  expect_equal(two$rsq, mivra_rsq(model, x, y, game = "model",
                                  groups = list(a = c("x1", "x2"), b = c("x3", "x4", "x5")))$rsq,
               tolerance = 1e-10)
  big_x <- random_engine_x(2300, 5)
  big_y <- rnorm(2300)
  a <- mivra_rsq(model, big_x, big_y, game = "model", method = "sampled", pairs = 1, threads = 1)
  expect_identical(mivra_rsq(model, big_x, big_y, game = "model", method = "sampled", pairs = 1,
                             threads = 2)$rsq, a$rsq)
  future::plan(future::sequential)
  expect_identical(mivra_rsq(model, big_x, big_y, game = "model", method = "sampled", pairs = 1,
                             chunks = 3)$rsq, a$rsq)
  # Beyond 16 players, auto samples.
  wide <- general_trees_model(list(random_engine_tree(25, 30)), 25)
  r <- mivra_rsq(wide, random_engine_x(30, 25), rnorm(30), game = "model")
  expect_equal(r$sampled_trees, 1)
})
