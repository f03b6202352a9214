# caret train fits: read through their final model, with new data prepared as
# predict.train() prepares it.
skip_if_not_installed("caret")

caret_data <- function() {
  set.seed(71)
  n <- 120
  d <- data.frame(a = rnorm(n), b = runif(n),
                  g = factor(sample(c("u", "v", "w"), n, replace = TRUE)))
  d$y <- d$a + 2 * (d$g == "v") - d$b * (d$g == "w") + rnorm(n, sd = 0.3)
  d
}

caret_fit <- function(...) {
  suppressWarnings(caret::train(..., trControl = caret::trainControl(method = "none")))
}

# One fit per interface and engine: the fit, the x given to the verbs, and
# the engine fit's model with the columns it saw (the dummy columns and the
# preProcess made without the fit's record).
caret_cases <- function() {
  d <- caret_data()
  x <- d[c("a", "b", "g")]
  dummies <- cbind(a = d$a, b = d$b, gv = as.numeric(d$g == "v"), gw = as.numeric(d$g == "w"))
  cases <- list()
  if (requireNamespace("ranger", quietly = TRUE)) {
    fit <- caret_fit(y ~ ., data = d, method = "ranger",
                     tuneGrid = data.frame(mtry = 2, splitrule = "variance", min.node.size = 5),
                     num.trees = 30, num.threads = 1, seed = 1)
    cases$ranger_formula <- list(fit = fit, x = x, engine = function(f, seen) {
      ranger_model(f$finalModel, train_x = seen)
    }, seen = dummies)
  }
  if (requireNamespace("gbm", quietly = TRUE)) {
    fit <- caret_fit(x = x[c("a", "b")], y = d$y, method = "gbm",
                     preProcess = c("center", "scale"), verbose = FALSE,
                     tuneGrid = data.frame(n.trees = 40, interaction.depth = 2, shrinkage = 0.1,
                                           n.minobsinnode = 5))
    ab <- as.matrix(x[c("a", "b")])
    scaled <- sweep(sweep(ab, 2, colMeans(ab)), 2, apply(ab, 2, sd), "/")
    cases$gbm_xy_scaled <- list(fit = fit, x = x[c("a", "b")], engine = function(f, seen) {
      gbm_model(f$finalModel)
    }, seen = scaled)
  }
  if (requireNamespace("xgboost", quietly = TRUE)) {
    fit <- caret_fit(y ~ ., data = d, method = "xgbTree", nthread = 1, verbosity = 0,
                     tuneGrid = data.frame(nrounds = 20, max_depth = 3, eta = 0.3, gamma = 0,
                                           colsample_bytree = 1, min_child_weight = 1,
                                           subsample = 1))
    # xgboost predicts in single precision.
    cases$xgboost_formula <- list(fit = fit, x = x, engine = function(f, seen) {
      as_mivra_model(f$finalModel)
    }, seen = dummies, tolerance = 1e-6)
  }
  if (requireNamespace("randomForest", quietly = TRUE)) {
    set.seed(3)
    fit <- caret_fit(x = x, y = d$y, method = "rf", tuneGrid = data.frame(mtry = 2), ntree = 30)
    cases$randomforest_xy_factor <- list(fit = fit, x = x, engine = function(f, seen) {
      randomforest_model(f$finalModel, train_x = seen)
    }, seen = x)
  }
  list(d = d, cases = cases)
}

test_that("a caret fit gives the results of its engine fit on the columns it saw, and caret's predictions", {
  all <- caret_cases()
  d <- all$d
  skip_if(!length(all$cases), "no engine package for caret")
  for (name in names(all$cases)) {
    case <- all$cases[[name]]
    engine <- case$engine(case$fit, case$seen)
    model <- caret_model(case$fit)
    expect_identical(model$feature_names, engine$feature_names, info = name)
    tolerance <- if (is.null(case$tolerance)) 1e-10 else case$tolerance
    expect_equal(predict(model, case$x), unname(predict(case$fit, case$x)),
                 tolerance = tolerance, info = name)
    expect_identical(mivra_rsq(case$fit, case$x, d$y, threads = 1),
                     mivra_rsq(engine, case$seen, d$y, threads = 1), info = name)
    # The values and baseline; row names and feature values come from each
    # route's own x.
    values <- function(s) {
      attr(s, "x") <- attr(s, "feature_values") <- NULL
      dimnames(s) <- NULL
      s
    }
    expect_identical(values(mivra_shap(case$fit, case$x, threads = 1)),
                     values(mivra_shap(engine, case$seen, threads = 1)), info = name)
  }
})

test_that("groups = \"predictors\" groups a formula's dummy columns by the fit's own record", {
  skip_if_not_installed("ranger")
  d <- caret_data()
  # Columns named unlike their variable, and a transformed variable: the
  # record, not the names, ties them to their variables.
  fit <- caret_fit(y ~ log(b) + a + g, data = d, method = "ranger",
                   tuneGrid = data.frame(mtry = 2, splitrule = "variance", min.node.size = 5),
                   num.trees = 20, num.threads = 1, seed = 2)
  x <- d[c("a", "b", "g")]
  by_hand <- list(b = "log(b)", a = "a", g = c("gv", "gw"))
  expect_true(all(unlist(by_hand) %in% caret_model(fit)$feature_names))
  grouped <- mivra_rsq(fit, x, d$y, groups = "predictors", threads = 1)
  expect_identical(grouped, mivra_rsq(fit, x, d$y, groups = by_hand, threads = 1))
  expect_setequal(names(grouped$rsq), c("a", "b", "g"))
  shap <- mivra_shap(fit, x, groups = "predictors", threads = 1)
  expect_identical(shap, mivra_shap(fit, x, groups = by_hand, threads = 1))
  # The shapviz method shows the user's variables as given (b, not log(b);
  # g with its labels); per model column, the model matrix.
  expect_identical(attr(shap, "feature_values"), x[colnames(shap)])
  per_column <- mivra_shap(fit, x, threads = 1)
  expect_identical(mivra:::shap_feature_values(per_column), attr(per_column, "x"))
  expect_true(all(c("log(b)", "gv", "gw") %in% colnames(attr(per_column, "x"))))
  # An interaction column comes from two variables and is refused there,
  # while the per-column results stay available.
  inter <- caret_fit(y ~ a * g, data = d, method = "ranger",
                     tuneGrid = data.frame(mtry = 2, splitrule = "variance", min.node.size = 5),
                     num.trees = 10, num.threads = 1, seed = 3)
  expect_error(mivra_rsq(inter, x, d$y, groups = "predictors"),
               "comes from several variables \\(a, g\\)", class = "mivra_argument_error")
  expect_length(mivra_rsq(inter, x, d$y, threads = 1)$rsq, 5L)
  # Models without such a record say so.
  plain <- random_engine_model(trees = 1, p = 2, leaves = 3)
  expect_error(mivra_rsq(plain, random_engine_x(5, 2), rnorm(5), groups = "predictors"),
               "Write the groups by hand", class = "mivra_argument_error")
})

test_that("caret fits that cannot be read, and wrappers of known fits, are refused clearly", {
  skip_if_not_installed("ranger")
  d <- caret_data()
  x <- d[c("a", "b", "g")]
  fit <- caret_fit(y ~ ., data = d, method = "ranger",
                   tuneGrid = data.frame(mtry = 2, splitrule = "variance", min.node.size = 5),
                   num.trees = 10, num.threads = 1, seed = 4)
  bounded <- fit
  bounded$control$predictionBounds <- c(0, NA)
  no_data <- fit
  no_data$trainingData <- NULL
  pca <- caret_fit(x = d[c("a", "b")], y = d$y, method = "ranger", preProcess = "pca",
                   tuneGrid = data.frame(mtry = 1, splitrule = "variance", min.node.size = 5),
                   num.trees = 10, num.threads = 1, seed = 5)
  cases <- list(
    list(quote(caret_model(bounded)), "prediction bounds", "mivra_unsupported_error"),
    list(quote(caret_model(no_data)), "keeps no training data", "mivra_data_error"),
    list(quote(mivra_rsq(pca, d[c("a", "b")], d$y, groups = "predictors")), "pca or ica",
         "mivra_argument_error"),
    list(quote(mivra_shap(fit, d[c("a", "b")])), "cannot be prepared as the caret fit",
         "mivra_data_error"),
    list(quote(mivra_shap(list(settings = "x", fit = list(fit = fit$finalModel)), x)),
         "holds a ranger fit: pass `model\\$fit\\$fit`", "mivra_unsupported_error"),
    list(quote(mivra_shap(structure(list(a = 1), class = "wrapper"), x)),
         "pass the engine fit inside it", "mivra_unsupported_error"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = case[[3]], info = deparse1(case[[1]]))
  }
  # Without the training data, the forest's training predictors as train() had them.
  expect_identical(mivra_rsq(no_data, x, d$y, train_x = x, threads = 1),
                   mivra_rsq(fit, x, d$y, threads = 1))
})
