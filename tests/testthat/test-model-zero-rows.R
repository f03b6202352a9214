skip_if_not_installed("jsonlite")

zero_row_models <- function() {
  tree <- list(
    children_left = c(1, 3, 5, -1, -1, -1, -1), children_right = c(2, 4, 6, -1, -1, -1, -1),
    feature = c(0, 1, 0, -1, -1, -1, -1), threshold = c(0.5, 0.2, 0.8, 0, 0, 0, 0),
    value = c(0, 0, 0, 1, -2, 3, 0.5), cover = c(10, 6, 4, 2, 4, 1, 3))
  sym <- sym_tree(c(0, 2), c(0.1, -0.3), c(1.5, -2, 0.25, 3), c(10, 4, 7, 9))
  list(xgboost = xgboost_model(fixture("xgb_na_model.json")),
       list_le = general_trees_model(list(tree), 2, base_score = 0.5),
       list_float_le = general_trees_model(list(tree), 2, rule = "float_le"),
       list_float_lt = general_trees_model(list(tree, tree), 2, scale = c(1, 0.5), rule = "float_lt"),
       symmetric = symmetric_trees_model(list(sym), 3, base_score = 0.2, nan_right = c(TRUE, FALSE, TRUE)))
}

test_that("a 0-row x gives empty predictions, SHAP and loss matrices for every model kind", {
  for (kind in names(zero_row_models())) {
    m <- zero_row_models()[[kind]]
    p <- m$n_features
    one <- matrix(0.3, 1, p, dimnames = list(NULL, m$feature_names))
    x0 <- one[0, , drop = FALSE]
    for (x in list(x0, as.data.frame(x0))) {
      expect_identical(predict(m, x), numeric(0), info = kind)
      s <- mivra_shap(m, x)
      expect_identical(dim(s), c(0L, p), info = kind)
      expect_identical(colnames(s), m$feature_names, info = kind)
      expect_equal(attr(s, "baseline"), attr(mivra_shap(m, one), "baseline"), info = kind)
      loss <- mivra_loss(m, x, numeric(0))
      expect_identical(dim(loss), c(0L, p), info = kind)
    }
  }
})

test_that("float rounding keeps the shape and names of empty and non-empty matrices", {
  for (n in c(0L, 2L)) {
    x <- matrix(seq_len(3 * n) / 7, n, 3, dimnames = list(NULL, c("a", "b", "c")))
    r <- mivra:::as_float32(x)
    expect_identical(dim(r), dim(x))
    expect_identical(dimnames(r), dimnames(x))
    expect_identical(typeof(r), "double")
  }
  expect_identical(mivra:::as_float32(integer(0)), numeric(0))
  expect_identical(mivra:::as_float32(c(0.1, NA, Inf)),
                   c(readBin(writeBin(0.1, raw(), size = 4), "double", size = 4), NA, Inf))
})

test_that("R-squared on fewer than two rows is refused with the same message for every model kind", {
  for (kind in names(zero_row_models())) {
    m <- zero_row_models()[[kind]]
    one <- matrix(0.3, 1, m$n_features, dimnames = list(NULL, m$feature_names))
    expect_error(mivra_rsq(m, one[0, , drop = FALSE], numeric(0)), "has 0 row\\(s\\); R-squared needs at least two",
                 info = kind)
    expect_error(mivra_rsq(m, one, 1), "has 1 row\\(s\\)", info = kind)
  }
})

test_that("a forest refuses a train_x without rows, and explains 0-row x with real covers", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  set.seed(5)
  d <- data.frame(a = rnorm(60), b = runif(60))
  d$y <- d$a + 2 * d$b + rnorm(60, sd = 0.1)
  x <- d[c("a", "b")]
  x0 <- x[0, ]
  rg <- ranger::ranger(y ~ a + b, data = d, num.trees = 3, num.threads = 1, seed = 1)
  rf <- randomForest::randomForest(y ~ a + b, data = d, ntree = 3)
  for (train in list(x0, as.matrix(x0))) {
    calls <- list(quote(ranger_model(rg, train)), quote(randomforest_model(rf, train)),
                  quote(mivra_rsq(rg, x, d$y, train_x = train)),
                  quote(mivra_shap(rf, x, train_x = train)),
                  quote(mivra_loss(rg, x, d$y, train_x = train)))
    for (call in calls) {
      expect_error(eval(call), "`train_x` has no rows; the covers of the forest's branches are counted on it",
                   info = deparse1(call))
    }
  }
  # The 0-row x of the verbs is still fine: empty results, the baseline of
  # the covers counted on the training rows.
  s <- mivra_shap(rg, x0, train_x = x)
  expect_identical(dim(s), c(0L, 2L))
  expect_equal(attr(s, "baseline"), attr(mivra_shap(ranger_model(rg, x), x[1, ]), "baseline"))
  expect_identical(dim(mivra_loss(rf, x0, numeric(0), train_x = x)), c(0L, 2L))
})
