# Factor columns read as the fit read them: ranger ("ignore", "order" and
# "partition", which splits by sets of levels) and randomForest (ordered
# factors split on their codes, unordered ones by sets of levels), on small
# diamonds-like data.

# `n` rows with the numeric carat and depth, the unordered factors cut and
# color, the ordered factor clarity, and a price driven by all five. Every
# level occurs (n of a few dozen or more).
factor_data <- function(n, seed) {
  set.seed(seed)
  cut <- factor(sample(c("Fair", "Good", "Very Good", "Premium", "Ideal"), n, TRUE),
                levels = c("Fair", "Good", "Very Good", "Premium", "Ideal"))
  color <- factor(sample(c("D", "E", "F", "G"), n, TRUE))
  clarity <- factor(sample(c("I1", "SI2", "VS1"), n, TRUE), levels = c("I1", "SI2", "VS1"),
                    ordered = TRUE)
  x <- data.frame(carat = round(runif(n, 0.2, 2), 2), cut = cut, color = color,
                  depth = round(rnorm(n, 62, 1.5), 1), clarity = clarity)
  # color's effect is not monotone in its codes, so the "order" forest
  # re-orders its levels.
  y <- 3000 * x$carat + c(0, 300, 500, 800, 900)[as.integer(cut)] +
    c(D = 600, E = -400, F = 900, G = 0)[as.character(color)] +
    400 * as.integer(clarity) - 50 * (x$depth - 62) + rnorm(n, sd = 300)
  list(x = x, y = unname(y))
}

# The same data with every factor's levels in reverse order (same labels).
reverse_levels <- function(x) {
  for (j in which(vapply(x, is.factor, TRUE))) {
    x[[j]] <- factor(x[[j]], levels = rev(levels(x[[j]])), ordered = is.ordered(x[[j]]))
  }
  x
}

all_ordered <- function(x) {
  for (j in which(vapply(x, is.factor, TRUE))) x[[j]] <- factor(x[[j]], ordered = TRUE)
  x
}

# Fitted forests with their training data and an adapter; `predict` gives the
# fit's own predictions.
factor_forests <- function(train) {
  out <- list()
  if (requireNamespace("ranger", quietly = TRUE)) {
    for (mode in c("ignore", "order", "partition")) {
      fit <- ranger::ranger(x = train$x, y = train$y, num.trees = 15, max.depth = 6, seed = 3,
                            respect.unordered.factors = mode, num.threads = 1)
      out[[paste("ranger", mode)]] <- list(
        fit = fit, train_x = train$x, adapter = ranger_model,
        predict = function(fit, x) predict(fit, x, num.threads = 1)$predictions)
    }
  }
  if (requireNamespace("randomForest", quietly = TRUE)) {
    rf_predict <- function(fit, x) unname(predict(fit, x))
    xo <- all_ordered(train$x)
    set.seed(4)
    out[["randomForest x"]] <- list(
      fit = randomForest::randomForest(xo, train$y, ntree = 15, maxnodes = 20),
      train_x = xo, adapter = randomforest_model, predict = rf_predict)
    set.seed(5)
    # The formula interface turns ordered factors into codes before fitting.
    out[["randomForest formula"]] <- list(
      fit = randomForest::randomForest(y ~ ., data = cbind(xo, y = train$y), ntree = 15,
                                       maxnodes = 20),
      train_x = xo, adapter = randomforest_model, predict = rf_predict)
    set.seed(6)
    # Unordered factors (cut, color) split by sets of levels.
    out[["randomForest unordered"]] <- list(
      fit = randomForest::randomForest(y ~ ., data = cbind(train$x, y = train$y), ntree = 15,
                                       maxnodes = 20),
      train_x = train$x, adapter = randomforest_model, predict = rf_predict)
  }
  out
}

# Rows to explain in the form each forest was given: ordered factors for
# randomForest.
rows_for <- function(case, x) if (is.ordered(case$train_x$cut)) all_ordered(x) else x

test_that("TreeSHAP and R-squared on data frames with factors reproduce the fit's predict()", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  train <- factor_data(300, 1)
  test <- factor_data(120, 2)
  cases <- factor_forests(train)
  expect_length(cases, 6L)
  for (name in names(cases)) {
    case <- cases[[name]]
    x <- rows_for(case, test$x)
    pred <- case$predict(case$fit, x)
    model <- case$adapter(case$fit, case$train_x)
    expect_equal(predict(model, x), pred, tolerance = 1e-9, info = name)
    shap <- mivra_shap(case$fit, x, train_x = case$train_x, threads = 1)
    expect_equal(unname(rowSums(shap)) + attr(shap, "baseline"), pred, tolerance = 1e-9,
                 info = name)
    expect_identical(mivra_shap(model, x, threads = 1), shap, info = name)
    res <- mivra_rsq(case$fit, x, test$y, train_x = case$train_x, threads = 1)
    sst <- sum((test$y - mean(test$y))^2)
    expect_equal(res$model_rsq, 1 - sum((test$y - pred)^2) / sst, tolerance = 1e-9, info = name)
    expect_gt(res$model_rsq, 0.5)
    expect_identical(mivra_rsq(model, x, test$y, threads = 1), res, info = name)
    expect_identical(mivra_loss(model, x, test$y, threads = 1),
                     mivra_loss(case$fit, x, test$y, train_x = case$train_x, threads = 1),
                     info = name)
  }
  # The "order" forest really re-ordered color's levels, so these checks
  # cover a case where the data's own codes are not the fit's.
  order_fit <- cases[["ranger order"]]$fit
  expect_false(identical(order_fit$forest$covariate.levels$color, levels(train$x$color)))
  # The partition forests split cut and color by sets of levels, sets that
  # are not a run of codes from the first level on (no threshold would do).
  for (name in c("ranger partition", "randomForest unordered")) {
    model <- cases[[name]]$adapter(cases[[name]]$fit, train$x)
    sets <- unlist(lapply(model$trees, function(tr) tr$categories), recursive = FALSE)
    sets <- Filter(Negate(is.null), sets)
    expect_gt(length(sets), 10L)
    expect_true(any(vapply(sets, function(s) !identical(as.numeric(s), as.numeric(seq_along(s))),
                           TRUE)), info = name)
  }
})

test_that("the level order and type of a factor column play no part", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  train <- factor_data(300, 1)
  test <- factor_data(80, 3)
  cases <- factor_forests(train)
  for (name in names(cases)) {
    case <- cases[[name]]
    x <- rows_for(case, test$x)
    model <- case$adapter(case$fit, case$train_x)
    shuffled <- reverse_levels(x)
    # The variants hold other codes (data.matrix() would read them otherwise).
    expect_false(identical(data.matrix(shuffled), data.matrix(x)))
    as_text <- x
    as_text[c("cut", "color")] <- lapply(x[c("cut", "color")], as.character)
    reference <- mivra_shap(model, x, threads = 1)
    rsq <- mivra_rsq(model, x, test$y, threads = 1)
    for (variant in list(shuffled, as_text)) {
      # The same values; the feature values are the variant's own columns.
      shap <- mivra_shap(model, variant, threads = 1)
      expect_identical(attr(shap, "feature_values"), variant[model$feature_names], info = name)
      attr(shap, "feature_values") <- attr(reference, "feature_values")
      expect_identical(shap, reference, info = name)
      expect_identical(mivra_rsq(model, variant, test$y, threads = 1), rsq, info = name)
      expect_identical(predict(model, variant), predict(model, x), info = name)
    }
  }
  # The "order" forest keeps its levels, so its training data may come in
  # any level order too.
  case <- cases[["ranger order"]]
  expect_identical(mivra_shap(case$fit, test$x, train_x = reverse_levels(train$x), threads = 1),
                   mivra_shap(case$fit, test$x, train_x = train$x, threads = 1))
})

test_that("TreeSHAP results keep the feature values as they were given, for shapviz", {
  skip_if_not_installed("ranger")
  train <- factor_data(200, 1)
  fit <- ranger::ranger(x = train$x, y = train$y, num.trees = 10, seed = 3,
                        respect.unordered.factors = "partition", num.threads = 1)
  features <- c("carat", "cut", "color", "depth", "clarity")
  x <- factor_data(30, 5)$x
  # Columns in another order, one the model does not use, levels reversed.
  given <- reverse_levels(x[c("clarity", "depth", "color", "cut", "carat")])
  given$extra <- "not a feature"
  renamed <- stats::setNames(x, paste0("v", 1:5))
  cases <- list(by_name = list(x = given, by_position = FALSE, want = given[features]),
                by_position = list(x = renamed, by_position = TRUE, want = renamed))
  for (name in names(cases)) {
    case <- cases[[name]]
    shap <- mivra_shap(fit, case$x, train_x = train$x, by_position = case$by_position,
                       threads = 1)
    values <- attr(shap, "feature_values")
    # The given columns themselves (factors keep their labels and level
    # order), named and ordered as the model's features.
    expect_identical(names(values), features, info = name)
    expect_identical(unname(as.list(values)), unname(as.list(case$want)), info = name)
    expect_identical(mivra:::shap_feature_values(shap), values, info = name)
    # The model matrix still holds the codes the values were computed on.
    expect_identical(attr(shap, "x")[, "clarity"], as.numeric(as.integer(x$clarity)),
                     info = name)
  }
  # A numeric matrix, or groups of the user's own: the model matrix, or no
  # values per player.
  numeric_fit <- ranger::ranger(x = train$x[c("carat", "depth")], y = train$y, num.trees = 5,
                                seed = 3, num.threads = 1)
  m <- as.matrix(x[c("carat", "depth")])
  shap <- mivra_shap(numeric_fit, m, train_x = train$x[c("carat", "depth")], threads = 1)
  expect_null(attr(shap, "feature_values"))
  expect_identical(mivra:::shap_feature_values(shap), attr(shap, "x"))
  grouped <- mivra_shap(fit, x, train_x = train$x, groups = list(stone = c("cut", "clarity")),
                        threads = 1)
  expect_null(attr(grouped, "feature_values"))
  skip_if_not_installed("shapviz")
  sv <- shapviz::shapviz(mivra_shap(fit, given, train_x = train$x, threads = 1))
  shown <- shapviz::get_feature_values(sv)
  expect_identical(names(shown), features)
  expect_identical(shown$cut, given$cut)
  expect_identical(shown$carat, given$carat)
})

test_that("a missing factor value is refused, naming its column, as the fits refuse it", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  train <- factor_data(300, 1)
  x <- factor_data(20, 4)$x
  x$color[c(2, 7)] <- NA
  set.seed(2)
  fits <- list(
    ranger = ranger::ranger(x = train$x, y = train$y, num.trees = 15, seed = 3,
                            respect.unordered.factors = "order", num.threads = 1),
    "ranger partition" = ranger::ranger(x = train$x, y = train$y, num.trees = 15, seed = 3,
                                        respect.unordered.factors = "partition",
                                        num.threads = 1),
    randomForest = randomForest::randomForest(train$x, train$y, ntree = 5))
  # The fits' own predict() refuses the rows.
  expect_error(predict(fits$ranger, x, num.threads = 1), "Missing data in columns: color")
  expect_error(predict(fits[["ranger partition"]], x, num.threads = 1), "Missing data")
  expect_error(predict(fits$randomForest, x), "missing values in newdata")
  for (name in names(fits)) {
    model <- as_mivra_model(fits[[name]], train_x = train$x)
    calls <- list(function() predict(model, x), function() mivra_shap(model, x),
                  function() mivra_rsq(model, x, seq_len(nrow(x))))
    for (call in calls) {
      expect_error(call(), "missing values in column\\(s\\) color", class = "mivra_data_error",
                   info = name)
    }
  }
  # So is a missing value in `train_x`.
  train_na <- train$x
  train_na$cut[1] <- NA
  expect_error(ranger_model(fits$ranger, train_na), "must not contain missing values",
               class = "mivra_data_error")
})

test_that("factors that cannot be read as the fit read them are refused", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  train <- factor_data(200, 1)
  x <- train$x
  y <- train$y
  order_fit <- ranger::ranger(x = x, y = y, num.trees = 5, seed = 3,
                              respect.unordered.factors = "order", num.threads = 1)
  ignore_fit <- ranger::ranger(x = x, y = y, num.trees = 5, seed = 3,
                               respect.unordered.factors = "ignore", num.threads = 1)
  partition_fit <- ranger::ranger(x = x, y = y, num.trees = 5, seed = 3,
                                  respect.unordered.factors = "partition", num.threads = 1)
  set.seed(6)
  unordered_rf <- randomForest::randomForest(y ~ ., data = cbind(x, y = y), ntree = 5)
  order_model <- ranger_model(order_fit, x)
  unknown <- x
  unknown$cut <- as.character(unknown$cut)
  unknown$cut[3] <- "Excellent"
  codes <- x
  codes$cut <- as.integer(codes$cut)
  # A forest whose training data held numbers reads numbers only.
  numeric_model <- ranger_model(ranger::ranger(x = data.matrix(x), y = y, num.trees = 5,
                                               seed = 3, num.threads = 1),
                                data.matrix(x))
  xgb <- xgboost_model(fixture_path("xgb_tiny.json"))
  xgb_x <- data.frame(a = c(0.1, 0.7, 0.4), b = factor(c("u", "v", "u")), c = c("p", "q", "r"))
  lists <- general_trees_model(list(list(
    children_left = c(1, -1, -1), children_right = c(2, -1, -1), feature = c(0, -1, -1),
    threshold = c(0.5, 0, 0), value = c(0, 1, 2), cover = c(2, 1, 1))), n_features = 1,
    feature_names = "color")
  cases <- list(
    list(quote(mivra_shap(order_model, unknown)),
         "Column cut of `x` has level\\(s\\) \"Excellent\" that the fit did not see"),
    list(quote(ranger_model(order_fit, unknown)),
         "Column cut of `train_x` has level\\(s\\) \"Excellent\""),
    list(quote(mivra_rsq(order_model, data.matrix(x), y)),
         paste0("`x` is a numeric matrix but the fit saw cut, color, clarity as factor\\(s\\)",
                ".*Pass `x` as a data frame")),
    list(quote(ranger_model(order_fit, data.matrix(x))),
         "`train_x` is a numeric matrix but the fit saw cut, color, clarity as factor"),
    list(quote(mivra_shap(ignore_fit, codes, train_x = x)),
         "`x` has numeric column\\(s\\) cut but the fit saw cut as factor"),
    list(quote(mivra_shap(numeric_model, x)),
         paste0("factor or character column\\(s\\) cut, color, clarity, but the model reads ",
                "these features as numbers")),
    # Forests that split by sets of levels know their levels just as well.
    list(quote(mivra_shap(partition_fit, unknown, train_x = x)),
         "Column cut of `x` has level\\(s\\) \"Excellent\" that the fit did not see"),
    # Numbers where the fit split an unordered factor by sets of levels.
    list(quote(ranger_model(partition_fit, codes)),
         "splits cut by sets of levels: it saw cut as unordered factor.*holds numbers there"),
    list(quote(mivra_rsq(randomforest_model(unordered_rf, x), unknown, y)),
         "Column cut of `x` has level\\(s\\) \"Excellent\" that the fit did not see"),
    list(quote(mivra_shap(unordered_rf, codes, train_x = x)),
         "`x` has numeric column\\(s\\) cut but the fit saw cut as factor"),
    list(quote(mivra_shap(xgb, xgb_x)),
         "factor or character column\\(s\\) b, but this XGBoost model reads numeric features"),
    list(quote(mivra_shap(lists, x)),
         "factor or character column\\(s\\) color, but this list model reads numeric features"))
  for (k in cases) {
    # Refused with the message alone: no coercion warning on the way.
    expect_warning(expect_error(eval(k[[1]]), k[[2]], info = deparse(k[[1]])), NA)
  }
})

test_that("gbm fits read numeric predictors only, and say so about factors", {
  skip_if_not_installed("gbm")
  train <- factor_data(200, 1)
  d <- cbind(train$x, y = train$y)
  set.seed(7)
  # gbm reads an ordered factor as codes from 0: refused by name.
  ordered <- gbm::gbm(y ~ carat + clarity, data = d, distribution = "gaussian", n.trees = 5,
                      n.minobsinnode = 5)
  expect_error(gbm_model(ordered),
               "reads the ordered factor\\(s\\) clarity as level codes counted from 0")
  expect_error(mivra_shap(ordered, d), "ordered factor\\(s\\) clarity")
  numeric <- gbm::gbm(y ~ carat + depth, data = d, distribution = "gaussian", n.trees = 5,
                      n.minobsinnode = 5)
  with_factor <- d
  with_factor$depth <- factor(d$depth > 62)
  expect_warning(expect_error(mivra_rsq(numeric, with_factor, d$y),
                              "column\\(s\\) depth, but this gbm model reads numeric features"),
                 NA)
})

test_that("randomForest sets of levels past 32 levels are read bit for bit", {
  skip_if_not_installed("randomForest")
  set.seed(21)
  n <- 300
  # 40 levels: the split points hold bits past the 32 of an integer.
  many <- factor(sample(sprintf("L%02d", 1:40), n, TRUE), levels = sprintf("L%02d", 1:40))
  x <- data.frame(many = many, z = rnorm(n))
  y <- (as.integer(many) %% 7) + x$z + rnorm(n, sd = 0.1)
  fit <- randomForest::randomForest(x, y, ntree = 10, maxnodes = 30)
  model <- randomforest_model(fit, x)
  codes <- unlist(lapply(model$trees, function(tr) unlist(tr$categories)))
  expect_gt(max(codes), 32)
  test <- x[sample(n, 60), ]
  pred <- unname(predict(fit, test))
  expect_equal(predict(model, test), pred, tolerance = 1e-9)
  shap <- mivra_shap(model, test, threads = 1)
  expect_equal(unname(rowSums(shap)) + attr(shap, "baseline"), pred, tolerance = 1e-9)
})
