# Grouped features: the players are groups of features, and their Shapley
# values are those of the game over groups, checked by enumerating subsets
# of groups.

# Per-row loss shares and TreeSHAP over players (a list of 1-based feature
# sets) by brute force: the centred trees' games in order from the model's
# expectation.
brute_group_engine <- function(model, x, y, players) {
  xm <- mivra:::model_matrix(model, x, by_position = TRUE)
  k <- length(players)
  masks <- 0:(2^k - 1)
  member <- function(mask) unlist(players[bitwAnd(mask, 2^(seq_len(k) - 1)) > 0])
  size <- vapply(masks, function(mask) sum(bitwAnd(mask, 2^(seq_len(k) - 1)) > 0), 0)
  loss <- shap <- matrix(0, nrow(xm), k)
  for (i in seq_len(nrow(xm))) {
    ef <- vapply(model$trees, brute_value, 0, xrow = xm[i, ], known = integer(0), rule = model$rule)
    r <- y[i] - model$base_score - sum(model$scale * ef)
    for (t in seq_along(model$trees)) {
      tree <- model$trees[[t]]
      lambda <- model$scale[t]
      v <- vapply(masks, function(mask) brute_value(tree, xm[i, ], member(mask), model$rule), 0) - ef[t]
      for (g in seq_len(k)) {
        out <- bitwAnd(masks, 2^(g - 1)) == 0
        w <- factorial(size[out]) * factorial(k - 1 - size[out]) / factorial(k)
        with_g <- v[masks[out] + 2^(g - 1) + 1]
        without <- v[masks[out] + 1]
        phi <- sum(w * (with_g - without))
        t2 <- sum(w * (with_g^2 - without^2))
        loss[i, g] <- loss[i, g] + lambda^2 * t2 - 2 * lambda * r * phi
        shap[i, g] <- shap[i, g] + lambda * phi
      }
      r <- r - lambda * (brute_value(tree, xm[i, ], seq_len(ncol(xm)), model$rule) - ef[t])
    }
  }
  list(loss = loss, shap = shap)
}

test_that("group Shapley values equal enumeration over groups, for both kernels and rules", {
  set.seed(11)
  groups <- list(a = c(1, 3), b = c("x2", "x5"))
  players <- list(c(1, 3), c(2, 5), 4)  # a, b, then x4 on its own
  for (rule in c("le", "float_lt")) {
    model <- random_engine_model(trees = 3, p = 5, leaves = 9, rule = rule, zero_cover = rule == "le")
    x <- random_engine_x(25, 5)
    y <- rnorm(25)
    want <- brute_group_engine(model, x, y, players)
    for (kernel in c("pairs", "subsets")) {
      xm <- mivra:::model_matrix(model, x, by_position = TRUE)
      got <- mivra:::engine_run(model, xm, y, row_loss = TRUE, shap = TRUE, kernel = kernel,
                                players = mivra:::feature_players(model, groups))
      expect_equal(unname(got$row_loss), want$loss, tolerance = 1e-10)
      expect_equal(unname(got$shap), want$shap, tolerance = 1e-10)
    }
    shap <- mivra_shap(model, x, groups = groups, by_position = TRUE)
    expect_identical(colnames(shap), c("a", "b", "x4"))
    expect_equal(unname(unclass(shap))[, 1:3], want$shap, tolerance = 1e-10, ignore_attr = TRUE)
    loss <- mivra_loss(model, x, y, groups = groups, by_position = TRUE)
    expect_equal(unname(unclass(loss))[, 1:3], want$loss, tolerance = 1e-10, ignore_attr = TRUE)
    rsq <- mivra_rsq(model, x, y, groups = groups, by_position = TRUE)
    expect_equal(unname(rsq$rsq), -colSums(want$loss) / sum((y - mean(y))^2), tolerance = 1e-10)
  }
})

test_that("singleton groups change nothing and one group of all features takes the whole effect", {
  set.seed(12)
  model <- random_engine_model(trees = 4, p = 4, leaves = 7)
  x <- random_engine_x(30, 4)
  y <- rnorm(30)
  single <- setNames(as.list(1:4), c("x1", "x2", "x3", "x4"))
  expect_equal(mivra_shap(model, x, groups = single, by_position = TRUE),
               mivra_shap(model, x, by_position = TRUE), tolerance = 1e-12)
  expect_equal(mivra_rsq(model, x, y, groups = single, by_position = TRUE)$rsq,
               mivra_rsq(model, x, y, by_position = TRUE)$rsq, tolerance = 1e-12)
  all_in_one <- mivra_shap(model, x, groups = list(all = 1:4), by_position = TRUE)
  expect_equal(as.vector(all_in_one) + attr(all_in_one, "baseline"),
               predict(model, x, by_position = TRUE), tolerance = 1e-12)
  whole <- mivra_rsq(model, x, y, groups = list(all = 1:4), by_position = TRUE)$rsq
  expect_equal(unname(whole), sum(mivra_rsq(model, x, y, by_position = TRUE)$rsq), tolerance = 1e-12)
})

test_that("groups work for symmetric models through their general form", {
  split <- function(f, b) list(border = b, float_feature_index = f, split_type = "FloatFeature")
  json <- jsonlite::toJSON(list(
    features_info = list(float_features = lapply(0:2, function(j) {
      list(feature_index = j, flat_feature_index = j, feature_id = paste0("v", j),
           nan_value_treatment = c("Min", "Max", "Min")[j + 1])
    })),
    oblivious_trees = list(
      list(splits = list(split(0, 0.1), split(2, -0.3)),
           leaf_values = c(1.5, -2, 0.25, 3), leaf_weights = c(10, 4, 7, 9)),
      list(splits = list(split(1, 0.5), split(0, 0.7), split(1, 1.2)),
           leaf_values = c(-1, 0.5, 2, -0.75, 0.1, 1.1, -0.2, 0.6),
           leaf_weights = c(3, 5, 2, 6, 4, 1, 8, 2))),
    scale_and_bias = list(1.5, list(0.2))), auto_unbox = TRUE, digits = NA)
  model <- catboost_model(json)
  set.seed(13)
  x <- cbind(v0 = runif(40, -1, 2), v1 = runif(40, 0, 1.6), v2 = rnorm(40, 0, 0.5))
  x[sample(length(x), 8)] <- NA
  y <- rnorm(40)
  single <- list(v0 = 1, v1 = 2, v2 = 3)
  # The symmetric routines and the general engine are two routes to one game.
  expect_equal(mivra_shap(model, x, groups = single), mivra_shap(model, x), tolerance = 1e-10)
  expect_equal(mivra_rsq(model, x, y, groups = single)$rsq, mivra_rsq(model, x, y)$rsq,
               tolerance = 1e-10)
  grouped <- mivra_loss(model, x, y, groups = list(g = c("v0", "v2")))
  expect_identical(colnames(grouped), c("g", "v1"))
  expect_equal(rowSums(grouped), rowSums(mivra_loss(model, x, y)), tolerance = 1e-12)
  shap <- mivra_shap(model, x, groups = list(g = c("v0", "v2")))
  expect_equal(rowSums(shap) + attr(shap, "baseline"), predict(model, x), tolerance = 1e-12)
})

test_that("bad groups are refused with a message naming the problem", {
  model <- random_engine_model(trees = 1, p = 3, leaves = 4)
  x <- random_engine_x(5, 3)
  cases <- list(
    list(list(1:2), "named list"),
    list(list(a = 1, a = 2), "named twice"),
    list(list(a = c("x1", "nope")), "unknown: nope"),
    list(list(a = 0:1), "by position"),
    list(list(a = 1:2, b = 2:3), "more than one group"),
    list(list(x3 = 1:2), "name of a feature"),
    list(list(a = list()), "by name or by position"))
  for (case in cases) {
    expect_error(mivra_shap(model, x, groups = case[[1]], by_position = TRUE), case[[2]],
                 fixed = TRUE)
  }
})
