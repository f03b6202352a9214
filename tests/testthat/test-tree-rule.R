# The rule over trees. Averaging ensembles give each tree the Shapley value
# over trees of the squared-error change, so their shares belong to the
# model: they do not move when the trees are reordered or the level of y
# moves between the leaves and y. Boosting replays its trees in order.

# Per-row loss shares of the symmetric rule from its definition: tree t's
# game over the players is u(S) = (e_t - w_t (v_t(S) - E f_t))^2 with
# e_t = y - E F - 1/2 sum_{s != t} w_s (f_s(x) - E f_s); brute force over
# subsets of the players (each a set of feature columns).
brute_symmetric <- function(model, x, y, players = as.list(seq_len(model$n_features))) {
  xm <- mivra:::model_matrix(model, x)
  k <- length(players)
  loss <- matrix(0, nrow(xm), k)
  w <- model$scale
  value <- function(tr, xrow, set) brute_value(tr, xrow, unlist(players[set]), model$rule)
  for (i in seq_len(nrow(xm))) {
    ef <- vapply(model$trees, value, 0, xrow = xm[i, ], set = integer(0))
    f <- vapply(model$trees, value, 0, xrow = xm[i, ], set = seq_len(k))
    g <- w * (f - ef)
    e <- y[i] - model$base_score - sum(w * ef) - (sum(g) - g) / 2
    for (t in seq_along(model$trees)) {
      u <- function(set) (e[t] - w[t] * (value(model$trees[[t]], xm[i, ], set) - ef[t]))^2
      loss[i, ] <- loss[i, ] + enumerated_shapley(k, u)
    }
  }
  loss
}

test_that("the symmetric rule equals brute force, with NaN routing, zero covers and groups", {
  set.seed(71)
  for (case in 1:3) {
    p <- 4
    model <- random_engine_model(trees = 4, p = p, leaves = 6, zero_cover = case == 2,
                                 rule = c("le", "float_lt", "le")[case])
    x <- random_engine_x(12, p)
    y <- rnorm(12)
    want <- brute_symmetric(model, x, y)
    got <- mivra_loss(model, x, y, trees = "symmetric", threads = 1)
    expect_equal(unclass(got), want, tolerance = 1e-10, ignore_attr = TRUE)
    # Each row's shares add up to its change from the model's expectation.
    pred <- predict(model, x)
    base <- attr(mivra_shap(model, x), "baseline")
    expect_equal(rowSums(got), (y - pred)^2 - (y - base)^2, tolerance = 1e-10,
                 ignore_attr = TRUE)
  }
  # A group of features is one player of each tree's game.
  grouped <- mivra_loss(model, x, y, trees = "symmetric", groups = list(ab = c("x1", "x2")))
  expect_equal(unclass(grouped), brute_symmetric(model, x, y, list(1:2, 3, 4)),
               tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("with one feature per tree, the shares are the Shapley values over trees", {
  set.seed(72)
  k <- 4
  trees <- lapply(seq_len(k), function(t) random_engine_tree(k, 5, features = t - 1L))
  model <- general_trees_model(trees, k, base_score = 0.7, scale = 1 / k)
  x <- random_engine_x(30, k)
  y <- rnorm(30, 1)
  xm <- mivra:::model_matrix(model, x)
  ef <- vapply(trees, function(tr) brute_value(tr, xm[1, ], integer(0), "le"), 0)
  f <- sapply(trees, function(tr) apply(xm, 1, function(r) brute_value(tr, r, seq_len(k), "le")))
  g <- sweep(f, 2, ef) / k
  e <- y - 0.7 - sum(ef) / k
  # v(T): squared error with the trees in T at their own outputs and the
  # others at their expectations.
  v <- function(set) sum((e - rowSums(g[, set, drop = FALSE]))^2)
  phi <- enumerated_shapley(k, v)
  r <- mivra_rsq(model, x, y, trees = "symmetric")
  expect_equal(unname(r$rsq), -phi / r$SST, tolerance = 1e-10)
})

# The trees of a model with every leaf moved by `shift`.
shift_leaves <- function(model, shift) {
  model$trees <- lapply(model$trees, function(tr) {
    leaf <- tr$children_left < 0
    tr$value[leaf] <- tr$value[leaf] + shift
    tr
  })
  model
}

test_that("averaging ensembles: shares are unchanged by tree order, the level of y and the class read", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  set.seed(73)
  n <- 120
  x <- data.frame(a = rnorm(n), b = runif(n), c = rnorm(n))
  y <- x$a + 2 * x$b^2 + rnorm(n, sd = 0.3) + 5
  rg <- ranger::ranger(x = x, y = y, num.trees = 15, seed = 1, num.threads = 1)
  rf <- randomForest::randomForest(x, y, ntree = 15)
  dump <- jsonlite::fromJSON(fixture("lgb_none_model.json"), simplifyVector = FALSE)
  dump$average_output <- TRUE
  lgb <- lightgbm_model(dump)
  lgb_x <- lgb_fixture("none")$x
  lgb_y <- lgb_fixture("none")$y
  models <- list(ranger = list(ranger_model(rg, x), x, y),
                 randomForest = list(randomforest_model(rf, x), x, y),
                 lightgbm_rf = list(lgb, lgb_x, lgb_y))
  for (name in names(models)) {
    m <- models[[name]][[1]]; xx <- models[[name]][[2]]; yy <- models[[name]][[3]]
    expect_true(m$averaging, label = name)
    ref <- mivra_rsq(m, xx, yy)
    expect_identical(ref$trees, "symmetric")
    reversed <- m
    reversed$trees <- rev(m$trees)
    variants <- list(reversed = mivra_rsq(reversed, xx, yy),
                     shifted = mivra_rsq(shift_leaves(m, 100), xx, yy + 100),
                     centred = mivra_rsq(shift_leaves(m, -mean(yy)), xx, yy - mean(yy)))
    for (v in names(variants)) {
      expect_equal(variants[[v]]$rsq, ref$rsq, tolerance = 1e-10, label = paste(name, v))
      expect_equal(variants[[v]]$model_rsq, ref$model_rsq, tolerance = 1e-10)
    }
    # The account: what no feature explains is the offset of the model's
    # expected output from the mean of y.
    base <- attr(mivra_shap(m, xx), "baseline")
    expect_equal(ref$unattributed, -length(yy) * (mean(yy) - base)^2 / ref$SST, tolerance = 1e-10)
    # The old order-dependent rule is still there on request, and it does move.
    seq_ref <- mivra_rsq(m, xx, yy, trees = "sequential")
    seq_rev <- mivra_rsq(reversed, xx, yy, trees = "sequential")
    expect_gt(max(abs(seq_ref$rsq - seq_rev$rsq)), 1e-6)
    expect_equal(sum(seq_ref$rsq) + seq_ref$unattributed, ref$model_rsq, tolerance = 1e-10)
  }

  # The two classes of a probability forest give one Brier skill score and
  # the same shares.
  cls <- factor(ifelse(x$a + x$b + rnorm(n, sd = 0.5) > 0.5, "yes", "no"))
  prob <- ranger::ranger(x = x, y = cls, probability = TRUE, num.trees = 15, seed = 2,
                         num.threads = 1)
  yes <- mivra_rsq(ranger_model(prob, x, class = "yes"), x, as.numeric(cls == "yes"))
  no <- mivra_rsq(ranger_model(prob, x, class = "no"), x, as.numeric(cls == "no"))
  expect_equal(no$rsq, yes$rsq, tolerance = 1e-10)
  expect_equal(no$model_rsq, yes$model_rsq, tolerance = 1e-10)
})

test_that("boosting: moving the level between the base score and the first tree leaves the shares", {
  set.seed(74)
  model <- random_engine_model(trees = 5, p = 4, leaves = 7, base_score = 2)
  x <- random_engine_x(80, 4)
  y <- rnorm(80, 2)
  ref <- mivra_rsq(model, x, y)
  expect_identical(ref$trees, "sequential")
  moved <- model
  moved$base_score <- model$base_score - 3
  moved$trees[[1]] <- shift_leaves(list(trees = list(model$trees[[1]])), 3 / model$scale[1])$trees[[1]]
  expect_equal(predict(moved, x), predict(model, x), tolerance = 1e-12)
  expect_equal(mivra_rsq(moved, x, y)$rsq, ref$rsq, tolerance = 1e-10)
})

test_that("the rule is the same in chunks and on any thread count, and `trees` is checked", {
  skip_if_not_installed("future")
  set.seed(75)
  model <- random_engine_model(trees = 6, p = 5, leaves = 9)
  x <- random_engine_x(2500, 5)
  y <- rnorm(2500)
  expect_same_across_threads_and_chunks(model, x, y, trees = "symmetric")
  expect_error(mivra_rsq(model, x, y, trees = "average"), "`trees` must be \"sequential\" or")
  expect_error(mivra_loss(model, x, y, trees = NA), "`trees` must be \"sequential\" or")
})

# The record of model m with constant `by` added to the outputs of `to` and
# taken from those of `from` ("base" or a tree's index), in double
# precision: the same predictions, the level written elsewhere ("none" as
# `from`: only added).
move_level <- function(m, by, from, to) {
  shift <- function(m, where, by) {
    if (identical(where, "none")) return(m)
    if (identical(where, "base")) {
      m$base_score <- m$base_score + by
    } else {
      tree <- m$trees[[where]]
      leaf <- tree$children_left < 0
      tree$value[leaf] <- tree$value[leaf] + by / m$scale[where]
      m$trees[[where]] <- tree
    }
    m
  }
  shift(shift(m, from, -by), to, by)
}

# Real fits of every boosted kind, with rows and a response.
boosted_cases <- function() {
  data <- read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
  cases <- list(
    xgboost = list(model = xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra")),
                   x = as.matrix(data[, setdiff(names(data), "y")]), y = data$y, by = 150),
    xgboost_binary = c(xgb_binary_case(), by = 3),
    lightgbm = list(model = lightgbm_model(lgb_fixture("none")$path), x = lgb_fixture("none")$x,
                    y = lgb_fixture("none")$y, by = 40),
    lightgbm_binary = list(model = lightgbm_model(lgb_fixture("binary")$path),
                           x = lgb_fixture("binary")$x, y = lgb_fixture("binary")$y, by = 2))
  set.seed(76)
  xs <- cbind(v0 = round(runif(150, -1, 2), 1), v1 = runif(150, 0, 1.6), v2 = rnorm(150, 0, 0.5))
  sym <- symmetric_trees_model(lapply(1:4, function(i) random_sym_tree(3, 3, c(0.1, 0.5, 1.2))), 3,
                               base_score = 2, scale = 0.5, feature_names = colnames(xs))
  cases$symmetric <- list(model = sym, x = xs, y = predict(sym, xs) + rnorm(150), by = 20)
  if (requireNamespace("gbm", quietly = TRUE)) {
    d <- data.frame(a = rnorm(300), b = runif(300), c = rnorm(300))
    d$y <- d$a + 2 * d$b^2 + rnorm(300, sd = 0.3)
    fit <- gbm::gbm(y ~ a + b + c, data = d, distribution = "gaussian", n.trees = 30,
                    interaction.depth = 3, shrinkage = 0.2, bag.fraction = 1)
    d$yes <- as.numeric(d$a + d$b + rnorm(300, sd = 0.5) > 0.5)
    bin <- gbm::gbm(yes ~ a + b + c, data = d, distribution = "bernoulli", n.trees = 30,
                    interaction.depth = 3, shrinkage = 0.2, bag.fraction = 1)
    cases$gbm <- list(model = gbm_model(fit), x = d[, 1:3], y = d$y, by = 5)
    cases$gbm_binary <- list(model = gbm_model(bin), x = d[, 1:3], y = d$yes, by = 1.5)
  }
  cases
}

xgb_binary_case <- function() {
  list(model = xgboost_model(fixture_path("xgb_binary_model.json")),
       x = unname(as.matrix(read.csv(fixture_path("xgb_binary_rows.csv")))),
       y = read.csv(fixture_path("xgb_binary_y.csv"))$y)
}

test_that("boosting: the sequential shares belong to the model, not to how its level is written", {
  for (name in names(boosted_cases())) {
    d <- boosted_cases()[[name]]
    m <- d$model
    expect_identical(m$averaging, FALSE, label = name)
    logit <- identical(m$link, "logit")
    ref <- mivra_rsq(m, d$x, d$y, threads = 1)
    expect_identical(ref$trees, "sequential")
    n_trees <- length(m$trees)
    moved <- list(base_to_tree = move_level(m, d$by, "base", min(3L, n_trees)),
                  between_trees = move_level(m, d$by, 1L, n_trees),
                  tree_to_base = move_level(m, d$by, 2L, "base"))
    for (v in names(moved)) {
      expect_equal(predict(moved[[v]], d$x), predict(m, d$x), tolerance = 1e-10)
      got <- mivra_rsq(moved[[v]], d$x, d$y, threads = 1)
      expect_equal(got$rsq, ref$rsq, tolerance = 1e-10, label = paste(name, v))
      expect_equal(got$unattributed, ref$unattributed, tolerance = 1e-10, label = paste(name, v))
    }
    if (!logit) {
      # The level of y moved with the base score.
      lifted <- move_level(m, d$by, "none", "base")
      expect_equal(mivra_rsq(lifted, d$x, d$y + d$by, threads = 1)$rsq, ref$rsq, tolerance = 1e-10,
                   label = paste(name, "y and base score"))
    }
    # The account: what no feature explains is the model's expected output
    # against the mean of y (the class frequency for a classifier).
    expected <- attr(mivra_shap(m, d$x), "baseline")
    y <- mivra:::model_response(m, d$y, length(d$y))
    want <- if (logit) {
      1 - sum(plain_log_loss(y, expected)) / ref$SST
    } else {
      -length(y) * (mean(y) - expected)^2 / ref$SST
    }
    expect_equal(ref$unattributed, want, tolerance = 1e-10, label = name)
  }
})

test_that("sampled trees and groups keep the sequential shares where the level moves", {
  d <- boosted_cases()$xgboost
  moved <- move_level(move_level(d$model, 152, "base", 3L), 40, 5L, 2L)
  for (opts in list(list(method = "sampled", pairs = 2, seed = 9),
                    list(groups = list(body = c("bmi", "bp"), serum = c("s1", "s2", "s5"))))) {
    a <- do.call(mivra_rsq, c(list(d$model, d$x, d$y, threads = 2), opts))
    b <- do.call(mivra_rsq, c(list(moved, d$x, d$y, threads = 2), opts))
    expect_equal(b$rsq, a$rsq, tolerance = 1e-10)
    expect_equal(b$se, a$se, tolerance = 1e-8)
  }
  loss <- mivra_loss(moved, d$x, d$y)
  expect_equal(colSums(unclass(loss)), mivra_rsq(d$model, d$x, d$y)$loss_sum, tolerance = 1e-8,
               ignore_attr = TRUE)
})
