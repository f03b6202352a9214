forest_data <- function() {
  d <- datasets::airquality[stats::complete.cases(datasets::airquality), ]
  list(x = as.matrix(d[, c("Solar.R", "Wind", "Temp", "Month", "Day")]), y = d$Ozone)
}

# Per-tree identity of the shares, with per-tree predictions from the
# forest's own predict() and expectations as the mean tree output over the
# training rows (the covers count exactly those rows). By default a forest's
# shares add up to the squared error it removes from that of its expected
# output; in order, tree by tree, on request.
check_forest_shares <- function(model, x, y, tree_pred_train, tree_pred) {
  res <- mivra_rsq(model, x, y)
  t <- ncol(tree_pred)
  sst <- sum((y - mean(y))^2)
  expectation <- colMeans(tree_pred_train)
  expected <- sum((y - mean(expectation))^2 - (y - rowMeans(tree_pred))^2) / sst
  expect_equal(sum(res$rsq), expected, tolerance = 1e-9)
  in_order <- mivra_rsq(model, x, y, trees = "sequential")
  expect_equal(sum(in_order$rsq), -loss_change_total(y, 0, tree_pred, expectation, scale = 1 / t) / sst,
               tolerance = 1e-9)
  expect_identical(names(res$rsq), colnames(x))
  res
}

test_that("ranger: per-tree TreeSHAP reproduces predict() and the shares add up", {
  skip_if_not_installed("ranger")
  d <- forest_data()
  set.seed(11)
  fit <- ranger::ranger(x = d$x, y = d$y, num.trees = 25, max.depth = 5, seed = 11,
                        num.threads = 1)
  m <- ranger_model(fit, d$x)
  s <- mivra_shap(m, d$x)
  expect_equal(unname(rowSums(s)) + attr(s, "baseline"),
               predict(fit, d$x, num.threads = 1)$predictions, tolerance = 1e-10)
  per_tree <- predict(fit, d$x, predict.all = TRUE, num.threads = 1)$predictions
  check_forest_shares(m, d$x, d$y, per_tree, per_tree)
  # The S3 method on the fit itself gives the same shares.
  expect_equal(mivra_rsq(fit, d$x, d$y, train_x = d$x)$rsq, mivra_rsq(m, d$x, d$y)$rsq)
})

test_that("randomForest: per-tree TreeSHAP reproduces predict() and the shares add up", {
  skip_if_not_installed("randomForest")
  d <- forest_data()
  set.seed(12)
  fit <- randomForest::randomForest(d$x, d$y, ntree = 25, maxnodes = 12)
  m <- randomforest_model(fit, d$x)
  s <- mivra_shap(m, d$x)
  expect_equal(unname(rowSums(s)) + attr(s, "baseline"), unname(predict(fit, d$x)),
               tolerance = 1e-10)
  per_tree <- predict(fit, d$x, predict.all = TRUE)$individual
  check_forest_shares(m, d$x, d$y, per_tree, per_tree)
  # Shares measured on other rows than the ones that set the covers.
  half <- seq_len(nrow(d$x)) <= 55
  check_forest_shares(m, d$x[!half, ], d$y[!half], per_tree,
                      predict(fit, d$x[!half, ], predict.all = TRUE)$individual)
  # Covers from too few rows leave splits that no row reaches: those
  # branches have probability 0 (one half each when both sides are empty),
  # and the values still add up to the forest's predictions.
  few <- randomforest_model(fit, d$x[1:3, ])
  expect_true(any(vapply(few$trees, function(tr) any(tr$cover == 0), TRUE)))
  s_few <- mivra_shap(few, d$x)
  expect_equal(unname(rowSums(s_few)) + attr(s_few, "baseline"), unname(predict(fit, d$x)),
               tolerance = 1e-10)
  expect_true(all(is.finite(mivra_rsq(few, d$x, d$y)$rsq)))
})

test_that("forest adapters refuse what they cannot read", {
  skip_if_not_installed("ranger")
  d <- forest_data()
  fit <- ranger::ranger(x = d$x, y = d$y, num.trees = 3, seed = 1, num.threads = 1)
  expect_error(ranger_model(fit, d$x[, 1:3]), "lacks the model's feature column")
  expect_error(ranger_model(list(), d$x), "must be a ranger fit")
  cls <- ranger::ranger(x = d$x, y = factor(d$y > 30), num.trees = 3, seed = 1, num.threads = 1)
  expect_error(ranger_model(cls, d$x), "classification forests are not supported")
  expect_error(mivra_rsq(list(a = 1), d$x, d$y), "Unsupported model of class list")
})
