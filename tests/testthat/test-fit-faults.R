# Faults met on real fits of forests and classifiers, each read as the fit
# itself reads it or refused with a classed condition.

# A small regression data set with an unordered factor and numeric columns.
fault_data <- function(n = 120, seed = 5) {
  set.seed(seed)
  x <- data.frame(a = runif(n), b = sample(1:5, n, TRUE),
                  f = factor(sample(c("p", "q", "r", "s"), n, TRUE)))
  list(x = x, y = x$a + (x$f %in% c("q", "s")) + 0.2 * x$b + rnorm(n, sd = 0.2))
}

test_that("a split by the empty set of levels is read as the fit's own predict() reads it", {
  d <- fault_data()
  # randomForest makes such splits on larger data (the diamonds data, say):
  # no level goes left and every row goes right. Here one split on f of
  # each tree has its set emptied, in randomForest's and ranger's forests.
  cases <- list()
  if (requireNamespace("randomForest", quietly = TRUE)) {
    set.seed(6)
    fit <- randomForest::randomForest(d$x, d$y, ntree = 5)
    f <- fit$forest
    for (k in seq_len(fit$ntree)) {
      nodes <- seq_len(f$ndbigtree[k])
      at <- which(f$nodestatus[nodes, k] != -1 & f$bestvar[nodes, k] == 3L)
      if (length(at)) fit$forest$xbestsplit[at[1], k] <- 0
    }
    cases$randomForest <- list(fit = fit, empty = sum(fit$forest$xbestsplit[
      fit$forest$bestvar == 3L & fit$forest$nodestatus != -1] == 0),
      predict = function(fit, x) unname(predict(fit, x)))
  }
  if (requireNamespace("ranger", quietly = TRUE)) {
    fit <- ranger::ranger(x = d$x, y = d$y, num.trees = 5, seed = 6, num.threads = 1,
                          respect.unordered.factors = "partition")
    empty <- 0L
    for (k in seq_len(fit$num.trees)) {
      at <- which(fit$forest$split.varIDs[[k]] == 2L & fit$forest$child.nodeIDs[[k]][[1]] != 0)
      if (length(at)) {
        fit$forest$split.values[[k]][at[1]] <- 0
        empty <- empty + 1L
      }
    }
    cases$ranger <- list(fit = fit, empty = empty, predict = function(fit, x) {
      predict(fit, x, num.threads = 1)$predictions
    })
  }
  skip_if(!length(cases), "neither randomForest nor ranger is installed")
  for (name in names(cases)) {
    cs <- cases[[name]]
    expect_gt(cs$empty, 0L)
    model <- as_mivra_model(cs$fit, train_x = d$x)
    want <- cs$predict(cs$fit, d$x)
    expect_equal(predict(model, d$x), want, tolerance = 1e-9, info = name)
    shap <- mivra_shap(model, d$x, threads = 1)
    expect_equal(unname(rowSums(shap)) + attr(shap, "baseline"), want, tolerance = 1e-9,
                 info = name)
  }
})

test_that("a model without trees predicts its base score and attributes nothing", {
  # XGBoost files of a regression and a binary classifier with their trees
  # taken out, and list models of both links.
  no_trees <- function(name) {
    json <- jsonlite::read_json(fixture(name))
    json$learner$gradient_booster$model$trees <- list()
    json$learner$gradient_booster$model$tree_info <- list()
    xgboost_model(jsonlite::toJSON(json, auto_unbox = TRUE, digits = NA))
  }
  models <- list(xgboost = no_trees("xgb_tiny.json"),
                 "xgboost binary" = no_trees("xgb_binary_model.json"),
                 list = general_trees_model(list(), 2, base_score = 0.25),
                 "list logit" = general_trees_model(list(), 2, base_score = 0.25, link = "logit"))
  for (name in names(models)) {
    model <- models[[name]]
    x <- matrix(seq_len(3 * model$n_features) / 7, 3)
    y <- if (identical(model$link, "logit")) c(0, 1, 1) else c(1, 2, 4)
    expect_equal(predict(model, x, by_position = TRUE, type = "link"), rep(model$base_score, 3),
                 info = name)
    expect_true(all(mivra_shap(model, x, by_position = TRUE) == 0), info = name)
    r <- suppressWarnings(classes = "mivra_warning", mivra_rsq(model, x, y, by_position = TRUE))
    expect_true(all(r$rsq == 0), info = name)
    expect_true(all(mivra_loss(model, x, y, by_position = TRUE) == 0), info = name)
    expect_identical(nrow(mivra_plan(model, x, y, by_position = TRUE)), 0L, info = name)
  }
})

test_that("a classifier worse than the class frequencies warns, naming how y was read", {
  # One split on x1: class 1 is likely where x1 > 0.
  tree <- list(children_left = c(1L, -1L, -1L), children_right = c(2L, -1L, -1L),
               feature = c(0L, -1L, -1L), threshold = c(0, 0, 0), value = c(0, -2, 2),
               cover = c(2, 1, 1), default_left = c(FALSE, FALSE, FALSE))
  model <- general_trees_model(list(tree), 1, link = "logit")
  x <- matrix(rep(c(-1, 1), 10), ncol = 1)
  # Levels "hi", "lo": "lo" is read as class 1, the opposite of the model.
  y <- factor(ifelse(x[, 1] > 0, "hi", "lo"), levels = c("hi", "lo"))
  expect_warning(r <- mivra_rsq(model, x, y), class = "mivra_warning", regexp = "\"lo\"")
  expect_lt(r$model_rsq, 0)
  expect_warning(r <- mivra_rsq(model, x, factor(y, levels = c("lo", "hi"))), NA)
  expect_gt(r$model_rsq, 0)
})

test_that("faults of y, train_x and missing values are refused with their class", {
  skip_if_not_installed("ranger")
  d <- fault_data()
  fit <- ranger::ranger(x = d$x, y = d$y, num.trees = 5, seed = 1, num.threads = 1)
  model <- ranger_model(fit, d$x)
  classes <- factor(c("lo", "mid", "hi")[1 + (d$y > 1) + (d$y > 2)])
  prob <- ranger::ranger(x = d$x, y = classes, num.trees = 5, seed = 1, num.threads = 1,
                         probability = TRUE)
  as_factor_a <- transform(d$x, a = factor(round(a * 3)))
  missing_a <- d$x
  missing_a$a[3] <- NA
  # ranger's own predict() refuses the missing value.
  expect_error(predict(fit, missing_a, num.threads = 1), "Missing data")
  cases <- list(
    list(quote(mivra_rsq(model, d$x)), "mivra_argument_error", "`y` is needed"),
    list(quote(mivra_rsq(model, d$x, NULL)), "mivra_argument_error", "`y` is needed"),
    list(quote(mivra_loss(model, d$x)), "mivra_argument_error", "`y` is needed"),
    list(quote(ranger_model(fit, as_factor_a)), "mivra_data_error", "splits a at .*codes 1\\.\\.4"),
    list(quote(ranger_model(fit, d$x[1:60, ])), "mivra_data_error", "60 rows .* trained on 120"),
    list(quote(predict(model, missing_a)), "mivra_data_error", "missing values in column\\(s\\) a"),
    list(quote(mivra_rsq(prob, d$x, as.integer(classes), train_x = d$x)), "mivra_data_error",
         "`y` of a model of 3 classes .* the classes themselves"))
  if (requireNamespace("randomForest", quietly = TRUE)) {
    set.seed(2)
    rf <- randomForest::randomForest(d$x, d$y, ntree = 5)
    # randomForest's own predict() refuses the missing value too.
    expect_error(predict(rf, missing_a), "missing values")
    cases <- c(cases, list(
      list(quote(randomforest_model(rf, d$x[1:60, ])), "mivra_data_error",
           "60 rows .* trained on 120"),
      list(quote(mivra_shap(rf, missing_a, train_x = d$x)), "mivra_data_error",
           "missing values in column\\(s\\) a")))
  }
  for (k in cases) {
    err <- tryCatch(eval(k[[1]]), error = identity)
    expect_s3_class(err, k[[2]])
    expect_s3_class(err, "mivra_error")
    expect_match(conditionMessage(err), k[[3]], info = deparse(k[[1]]))
  }
  # mivra_plan() still plans TreeSHAP without y.
  expect_s3_class(mivra_plan(model, d$x, threads = 1), "mivra_plan")
})
