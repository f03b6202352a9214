# Binary classifiers (logit link): log-loss shares by brute force over the
# subsets of each tree's features, the pseudo-R-squared against the peers'
# own probabilities, TreeSHAP on the margin, and the refusals. The sampled
# games, the whole-model game and the symmetric rule: test-logit-games.R.

test_that("log-loss shares of a logit model equal brute force over the subsets of each tree", {
  cases <- data.frame(seed = c(1, 2, 3), rule = c("le", "float_lt", "le"),
                      zero_cover = c(FALSE, FALSE, TRUE), trees = c(3, 4, 2),
                      leaves = c(6, 5, 8), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    set.seed(cs$seed)
    p <- 4
    model <- random_logit_model(cs$trees, p, cs$leaves, cs$rule, cs$zero_cover)
    x <- random_engine_x(25, p)
    y <- rbinom(25, 1, 0.4)
    ref <- brute_log_loss(model, x, y)
    loss <- mivra_loss(model, x, y, threads = 1)
    expect_equal(unclass(unname(loss))[, 1:p], ref$loss, tolerance = 1e-10, info = k)
    # Each row's shares add up to its change in log-loss beyond the trees'
    # expectations.
    expect_equal(unname(rowSums(loss)), ref$change, tolerance = 1e-10, info = k)
    expect_false(isTRUE(all.equal(ref$change, numeric(25))), info = k)
    # The same on any number of threads and in chunks of rows.
    expect_identical(unclass(mivra_loss(model, x, y, threads = 3)), unclass(loss), info = k)
    # Groups of features are players of the trees' games.
    groups <- list(g1 = c(1, 3), g2 = c(2, 4))
    grouped <- mivra_loss(model, x, y, groups = groups, threads = 2)
    expect_equal(unclass(unname(grouped))[, 1:2], brute_log_loss(model, x, y, groups)$loss,
                 tolerance = 1e-10, info = k)
  }
})

test_that("the pseudo-R-squared account of a logit model: shares, model_rsq and unattributed", {
  set.seed(5)
  p <- 3
  model <- random_logit_model(4, p, 6, "le", FALSE)
  x <- random_engine_x(40, p)
  y <- rbinom(40, 1, 0.6)
  ref <- brute_log_loss(model, x, y)
  margin <- predict(model, x, type = "link")
  null <- -sum(y * log(mean(y)) + (1 - y) * log(1 - mean(y)))
  # Random labels: the model may do worse than the class frequencies, which
  # the verbs warn of.
  res <- suppressWarnings(classes = "mivra_warning", mivra_rsq(model, x, y, threads = 2))
  expect_equal(res$SST, null)
  expect_equal(unname(res$rsq), -colSums(ref$loss) / null, tolerance = 1e-10)
  expect_equal(res$model_rsq, 1 - sum(plain_log_loss(y, margin)) / null, tolerance = 1e-12)
  # What no feature is responsible for: the model's expected margin against
  # the class frequency of y.
  expected <- model$base_score + sum(model$scale * vapply(model$trees, brute_value, 0,
                                                          xrow = x[1, ], known = integer(0),
                                                          rule = model$rule))
  expect_equal(res$unattributed, (null - sum(plain_log_loss(y, expected))) / null, tolerance = 1e-10)
  # se over rows of the per-row shares, in units of the null log-loss.
  expect_equal(unname(res$se), apply(ref$loss, 2, sd) * sqrt(40) / null, tolerance = 1e-8)
  expect_output(print(res), "McFadden")
  expect_equal(predict(model, x), plogis(margin))
  # A logical and a two-level factor response are read as the 0/1 one.
  expect_identical(suppressWarnings(classes = "mivra_warning", mivra_rsq(model, x, y == 1, threads = 2))$rsq, res$rsq)
  expect_identical(suppressWarnings(classes = "mivra_warning", mivra_rsq(model, x, factor(c("no", "yes")[y + 1]), threads = 2))$rsq,
                   res$rsq)
})

xgb_binary_fixture <- function() {
  list(model = xgboost_model(fixture_path("xgb_binary_model.json")),
       x = unname(as.matrix(read.csv(fixture_path("xgb_binary_rows.csv")))),
       y = read.csv(fixture_path("xgb_binary_y.csv"))$y,
       pred = read.csv(fixture_path("xgb_binary_pred.csv")),
       contribs = as.matrix(read.csv(fixture_path("xgb_binary_contribs.csv"))))
}

test_that("an XGBoost binary:logistic model: probabilities, pseudo-R-squared and TreeSHAP on the margin", {
  fx <- xgb_binary_fixture()
  model <- fx$model
  expect_identical(model$link, "logit")
  expect_equal(model$base_score, qlogis(0.3), tolerance = 1e-7)
  expect_equal(predict(model, fx$x), fx$pred$probability, tolerance = 1e-6)
  expect_equal(predict(model, fx$x, type = "link"), fx$pred$margin, tolerance = 1e-5)
  y <- fx$y
  null <- -sum(y * log(mean(y)) + (1 - y) * log(1 - mean(y)))
  peer <- 1 - sum(-(y * log(fx$pred$probability) + (1 - y) * log(1 - fx$pred$probability))) / null
  res <- mivra_rsq(model, fx$x, y)
  expect_equal(res$model_rsq, peer, tolerance = 1e-6)
  expect_gt(res$model_rsq, 0.1)
  expect_equal(colSums(unclass(mivra_loss(model, fx$x, y))), res$loss_sum, tolerance = 1e-10)
  shap <- mivra_shap(model, fx$x)
  expect_equal(unclass(unname(shap))[, 1:4], unname(fx$contribs[, 1:4]), tolerance = 1e-5)
  expect_equal(attr(shap, "baseline"), fx$contribs[[1, "bias"]], tolerance = 1e-5)
  expect_identical(attr(shap, "scale"), "margin (log-odds)")
  expect_output(print(shap), "margin (log-odds)", fixed = TRUE)
})

test_that("a gbm bernoulli fit: pseudo-R-squared from gbm's own probabilities", {
  skip_if_not_installed("gbm")
  set.seed(3)
  n <- 300
  d <- data.frame(a = rnorm(n), b = runif(n), c = rnorm(n))
  d$y <- rbinom(n, 1, plogis(1.5 * d$a - 2 * (d$b > 0.5) + 0.5 * d$a * d$c))
  fit <- gbm::gbm(y ~ a + b + c, data = d, distribution = "bernoulli", n.trees = 30,
                  interaction.depth = 3, shrinkage = 0.1, bag.fraction = 1)
  x <- d[c("a", "b", "c")]
  prob <- predict(fit, x, n.trees = 30, type = "response")
  null <- -sum(d$y * log(mean(d$y)) + (1 - d$y) * log(1 - mean(d$y)))
  peer <- 1 - sum(-(d$y * log(prob) + (1 - d$y) * log(1 - prob))) / null
  res <- mivra_rsq(fit, x, d$y)
  expect_equal(res$model_rsq, peer, tolerance = 1e-10)
  expect_true(res$rsq[["a"]] > res$rsq[["c"]])
  shap <- mivra_shap(fit, x)
  expect_equal(unname(rowSums(shap)) + attr(shap, "baseline"),
               predict(fit, x, n.trees = 30), tolerance = 1e-10)
  expect_identical(attr(shap, "scale"), "margin (log-odds)")
})

test_that("multiclass models, other responses and unavailable options are refused clearly", {
  json <- paste(readLines(fixture_path("xgb_binary_model.json"), warn = FALSE), collapse = "")
  multi <- sub("\"binary:logistic\"", "\"multi:softprob\"", json, fixed = TRUE)
  # Without num_class it is no multiclass model (tools/make_xgb_multiclass_fixtures.py
  # makes real ones, read in test-model-softmax.R).
  expect_error(xgboost_model(multi), "multi:softprob model needs num_class of at least 2",
               class = "mivra_model_error")
  skip_if_not_installed("gbm")
  set.seed(4)
  d <- data.frame(a = rnorm(150), b = rnorm(150))
  d$y <- factor(sample(c("p", "q", "r"), 150, replace = TRUE))
  fit <- suppressWarnings(gbm::gbm(y ~ a + b, data = d, distribution = "multinomial",
                                   n.trees = 3, interaction.depth = 1))
  # A multinomial gbm fit is read (test-multiclass.R); its loss shares are of
  # the multinomial log-loss.
  expect_identical(suppressWarnings(mivra_rsq(fit, d[c("a", "b")], d$y))$loss, "multinomial log-loss")
  pois <- fit
  pois$distribution <- list(name = "poisson")
  expect_error(gbm_model(pois), "gaussian.*bernoulli.*multinomial",
               class = "mivra_unsupported_error")

  set.seed(6)
  model <- random_logit_model(2, 3, 5, "le", FALSE)
  x <- random_engine_x(10, 3)
  y <- rep(0:1, 5)
  bad_y <- list(c(y[-1], 2), factor(rep(c("a", "b", "c"), length.out = 10)),
                as.character(y), c(NA, y[-1]))
  for (b in bad_y) expect_error(mivra_rsq(model, x, b), "`y`")
  expect_error(mivra_rsq(model, x, rep(1, 10)), "one class")
  # A tree over 13 features: a chain of splits, one feature each.
  k <- 13
  chain <- list(children_left = c(2 * seq_len(k) - 1L, rep(-1L, k + 1)),
                children_right = c(2 * seq_len(k), rep(-1L, k + 1)),
                feature = c(seq_len(k) - 1L, rep(-1L, k + 1)), threshold = numeric(2 * k + 1),
                value = c(numeric(k), rnorm(k + 1)), cover = rep(1, 2 * k + 1))
  # Node i (0-based, i < k) goes left to the next split, right to a leaf.
  chain$children_left[seq_len(k)] <- c(seq_len(k - 1), k)
  chain$children_right[seq_len(k)] <- k + seq_len(k)
  wide <- general_trees_model(list(chain), k, link = "logit")
  xw <- matrix(rnorm(5 * k), 5, k)
  # Exact tables are refused beyond 12 players; "auto" samples such a tree.
  expect_error(mivra_rsq(wide, xw, c(0, 1, 0, 1, 1), method = "exact"),
               "Tree 1 splits on 13 distinct features.*method = \"sampled\"")
  expect_identical(mivra_rsq(wide, xw, c(0, 1, 0, 1, 1))$sampled_trees, 1L)
  # TreeSHAP of such a tree is not limited.
  expect_equal(dim(mivra_shap(wide, xw)), c(5L, k))
})
