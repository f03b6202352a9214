# Binary classifiers (logit link) beyond the exact tables of each tree in
# order: sampled tree games, the whole-model log-loss game and the
# symmetric rule over trees, against enumeration of subsets (and of tree
# orders), over many seeds.

# Each row's change in log-loss from the model's expected margin to its
# margin: what every order of trees, and the whole-model game, add up to.
expected_margin_change <- function(model, x, y) {
  base <- attr(mivra_shap(model, x), "baseline")
  plain_log_loss(y, predict(model, x, type = "link")) - plain_log_loss(y, base)
}

test_that("sampled log-loss games of single trees are unbiased and keep every row's total", {
  set.seed(11)
  p <- 5
  model <- random_logit_model(3, p, 9, "le", FALSE)
  x <- random_engine_x(8, p)
  y <- rbinom(8, 1, 0.5)
  exact <- unname(unclass(mivra_loss(model, x, y, method = "exact", threads = 1)))
  expect_equal(exact, brute_log_loss(model, x, y)$loss, tolerance = 1e-10, ignore_attr = TRUE)
  runs <- lapply(1:200, function(s) {
    list(loss = mivra_loss(model, x, y, method = "sampled", pairs = 1, seed = s, threads = 1),
         rsq = mivra_rsq(model, x, y, method = "sampled", pairs = 1, seed = s, threads = 1))
  })
  spread <- seed_spread(seq_along(runs), function(s) runs[[s]]$loss)
  expect_unbiased(spread, exact)
  # Every draw keeps each row's exact total.
  for (s in c(1, 77)) expect_equal(unname(rowSums(runs[[s]]$loss)), rowSums(exact), tolerance = 1e-10)
  # The reported Monte Carlo error bounds the spread of the shares over seeds.
  rsq <- t(vapply(runs, function(r) r$rsq$rsq, numeric(p)))
  mc_se <- t(vapply(runs, function(r) r$rsq$mc_se, numeric(p)))
  expect_true(all(apply(rsq, 2, sd) <= 1.3 * sqrt(colMeans(mc_se^2))))
  expect_identical(runs[[1]]$rsq$sampled_trees, 3L)
  expect_output(print(runs[[1]]$rsq), "Sampled: the log-loss games of 3 of 3 trees")
})

test_that("a logit tree over more than 12 players is sampled by auto and refused by exact", {
  set.seed(12)
  k <- 14
  wide <- random_engine_tree(k, 80)
  expect_gt(length(unique(wide$feature[wide$children_left >= 0])), 12)
  small <- random_engine_tree(k, 5)
  model <- general_trees_model(list(small, wide), k, base_score = 0.2, scale = c(1, 0.7),
                               link = "logit")
  x <- random_engine_x(30, k)
  y <- rbinom(30, 1, 0.5)
  expect_error(mivra_loss(model, x, y, method = "exact"), "method = \"sampled\"")
  plan <- mivra_plan(model, x, y)
  expect_identical(plan$kernel[2], "sampled")
  # Random labels: the model may do worse than the class frequencies, which
  # the verbs warn of.
  res <- suppressWarnings(classes = "mivra_warning", mivra_rsq(model, x, y, seed = 3))
  expect_gte(res$sampled_trees, 1L)
  expect_gte(res$pairs, 1L)
  expect_true(all(res$mc_se > 0 | res$rsq == 0))
  # The rows' totals: the centred trees in order add up to each row's change
  # in log-loss from the model's expected margin to its margin.
  change <- expected_margin_change(model, x, y)
  loss <- mivra_loss(model, x, y, seed = 3)
  expect_equal(unname(rowSums(loss)), change, tolerance = 1e-10)
  expect_equal(colSums(unclass(loss)), res$loss_sum, tolerance = 1e-10)
})

test_that("the whole-model log-loss game equals enumeration, exactly and sampled on average", {
  set.seed(13)
  p <- 4
  model <- random_logit_model(3, p, 7, "float_lt", TRUE)
  x <- random_engine_x(10, p)
  y <- rbinom(10, 1, 0.5)
  exact <- mivra_loss(model, x, y, game = "model", threads = 1)
  ref <- brute_model_game(model, x, y, loss = plain_log_loss)
  expect_equal(unname(unclass(exact)), ref, tolerance = 1e-10, ignore_attr = TRUE)
  expect_identical(attr(exact, "loss"), "log-loss")
  grouped <- mivra_loss(model, x, y, game = "model", groups = list(ab = c("x1", "x2")))
  expect_equal(unname(unclass(grouped)), brute_model_game(model, x, y, list(1:2, 3, 4), plain_log_loss),
               tolerance = 1e-10, ignore_attr = TRUE)
  # The account: shares and what no feature is responsible for, the
  # expected margin against the mean of y, make the model's pseudo-R2.
  r <- suppressWarnings(classes = "mivra_warning", mivra_rsq(model, x, y, game = "model"))
  expect_identical(r$trees, "model")
  base <- attr(mivra_shap(model, x), "baseline")
  expect_equal(r$unattributed, 1 - sum(plain_log_loss(y, base)) / r$SST, tolerance = 1e-10)
  expect_equal(r$model_rsq, 1 - sum(plain_log_loss(y, predict(model, x, type = "link"))) / r$SST,
               tolerance = 1e-12)
  spread <- seed_spread(1:150, function(s) {
    mivra_loss(model, x, y, game = "model", method = "sampled", pairs = 1, seed = s, threads = 1)
  })
  expect_unbiased(spread, ref)
  one <- mivra_loss(model, x, y, game = "model", method = "sampled", pairs = 1, seed = 9)
  expect_equal(unname(rowSums(one)), expected_margin_change(model, x, y), tolerance = 1e-10)
})

test_that("the symmetric rule of a logit model equals enumeration over tree orders", {
  set.seed(14)
  p <- 4
  x <- random_engine_x(10, p)
  y <- rbinom(10, 1, 0.5)
  # Two trees: one antithetic pair of orders is every order, so the
  # estimate is exact, whichever way round the trees come.
  two <- random_logit_model(2, p, 7, "le", FALSE)
  ref2 <- brute_symmetric_logit(two, x, y)
  got2 <- mivra_loss(two, x, y, trees = "symmetric", pairs = 1, seed = 4, threads = 1)
  expect_equal(unname(unclass(got2)), ref2, tolerance = 1e-10, ignore_attr = TRUE)
  flipped <- two
  flipped$trees <- rev(two$trees)
  flipped$scale <- rev(two$scale)
  expect_equal(unname(unclass(mivra_loss(flipped, x, y, trees = "symmetric", pairs = 1, seed = 8))),
               ref2, tolerance = 1e-10, ignore_attr = TRUE)

  # Four trees: the sampled orders are unbiased, for the model and for its
  # trees in reverse order, with exact or sampled games within the trees.
  four <- random_logit_model(4, p, 6, "le", TRUE)
  ref4 <- brute_symmetric_logit(four, x, y)
  reversed <- four
  reversed$trees <- rev(four$trees)
  reversed$scale <- rev(four$scale)
  cases <- list(list(model = four, method = "exact"), list(model = reversed, method = "exact"),
                list(model = four, method = "sampled"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    spread <- seed_spread(1:150, function(s) {
      mivra_loss(cs$model, x, y, trees = "symmetric", method = cs$method, pairs = 1, seed = s,
                 threads = 1)
    })
    expect_unbiased(spread, ref4, info = k)
  }
  # Each order adds up to the row's change from the expected margin.
  one <- mivra_loss(four, x, y, trees = "symmetric", method = "sampled", pairs = 2, seed = 5)
  expect_equal(unname(rowSums(one)), expected_margin_change(four, x, y), tolerance = 1e-10)

  # The rule averaging ensembles take by default; its Monte Carlo error.
  averaged <- four
  averaged$averaging <- TRUE
  r <- suppressWarnings(classes = "mivra_warning", mivra_rsq(averaged, x, y, seed = 5))
  expect_identical(r$trees, "symmetric")
  expect_identical(r$sampled_trees, 4L)
  expect_true(all(r$mc_se > 0))
  expect_equal(r$unattributed, 1 - sum(plain_log_loss(y, attr(mivra_shap(four, x), "baseline"))) / r$SST,
               tolerance = 1e-10)
  expect_output(print(r), "orders of the trees per row")
  # A random model of a random y is worse than the class frequencies; its
  # warning, once per run, is not what is tested here.
  runs <- suppressWarnings(classes = "mivra_warning", lapply(1:100, function(s) {
    mivra_rsq(four, x, y, trees = "symmetric", pairs = 1, seed = s)
  }))
  rsq <- t(vapply(runs, function(r) r$rsq, numeric(p)))
  mc_se <- t(vapply(runs, function(r) r$mc_se, numeric(p)))
  expect_true(all(apply(rsq, 2, sd) <= 1.3 * sqrt(colMeans(mc_se^2))))
})

test_that("sampled logit games give one answer on any thread count and in chunks", {
  skip_if_not_installed("future")
  set.seed(15)
  p <- 5
  model <- random_logit_model(3, p, 12, "le", FALSE)
  x <- random_engine_x(2300, p)
  y <- rbinom(2300, 1, 0.4)
  cases <- list(list(method = "sampled", trees = "sequential", game = "trees"),
                list(method = "sampled", trees = "sequential", game = "model"),
                list(method = "exact", trees = "symmetric", game = "trees"),
                list(method = "sampled", trees = "symmetric", game = "trees"))
  future::plan(future::sequential)
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    run <- function(seed, ...) {
      # A random model of a random y: its warning (worse than the class
      # frequencies) is not what is tested here.
      suppressWarnings(classes = "mivra_warning",
                       mivra_rsq(model, x, y, method = cs$method, trees = cs$trees,
                                 game = cs$game, pairs = 2, seed = seed, ...))
    }
    one <- run(5, threads = 1)
    expect_identical(run(5, threads = 2)$rsq, one$rsq, info = k)
    chunked <- run(5, chunks = 3)
    expect_identical(chunked$rsq, one$rsq, info = k)
    expect_identical(chunked$mc_se, one$mc_se, info = k)
    expect_false(identical(run(6, threads = 1)$rsq, one$rsq), info = k)
  }
})
