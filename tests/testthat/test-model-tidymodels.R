# tidymodels fits (parsnip model_fit, workflows): read through their engine
# fit, with new data prepared as their predict() prepares it.
skip_if_not_installed("parsnip")
skip_if_not_installed("workflows")
skip_if_not_installed("recipes")
skip_if_not_installed("ranger")

tidy_data <- function() {
  set.seed(72)
  n <- 100
  d <- data.frame(a = rnorm(n), b = runif(n),
                  g = factor(sample(c("u", "v", "w"), n, replace = TRUE)))
  d$y <- d$a + 2 * (d$g == "v") - d$b * (d$g == "w") + rnorm(n, sd = 0.3)
  d
}

ranger_forest <- function() {
  parsnip::set_engine(parsnip::rand_forest(mode = "regression", trees = 20), "ranger",
                      num.threads = 1, seed = 1)
}

test_that("parsnip fits and workflows give the results of their ranger fit on the columns it saw, and their predictions", {
  d <- tidy_data()
  x <- d[c("a", "b", "g")]
  rec <- recipes::step_normalize(recipes::step_dummy(recipes::recipe(y ~ ., data = d), g), a)
  normalized <- (d$a - mean(d$a)) / sd(d$a)
  dummies <- data.frame(a = normalized, b = d$b, g_v = as.numeric(d$g == "v"),
                        g_w = as.numeric(d$g == "w"))
  cases <- list(
    formula = list(fit = parsnip::fit(ranger_forest(), y ~ ., data = d), seen = x, train_x = x),
    xy = list(fit = parsnip::fit_xy(ranger_forest(), x = x, y = d$y), seen = x, train_x = x),
    workflow_formula = list(fit = parsnip::fit(workflows::add_model(workflows::add_formula(
      workflows::workflow(), y ~ .), ranger_forest()), data = d), seen = x, train_x = NULL),
    workflow_recipe = list(fit = parsnip::fit(workflows::add_model(workflows::add_recipe(
      workflows::workflow(), rec), ranger_forest()), data = d), seen = dummies, train_x = NULL))
  for (name in names(cases)) {
    case <- cases[[name]]
    engine_fit <- if (inherits(case$fit, "workflow")) {
      workflows::extract_fit_engine(case$fit)
    } else case$fit$fit
    engine <- ranger_model(engine_fit, train_x = case$seen)
    model <- tidymodels_model(case$fit, train_x = case$train_x)
    expect_identical(model$feature_names, engine$feature_names, info = name)
    expect_equal(predict(model, x), predict(case$fit, x)$.pred, tolerance = 1e-10, info = name)
    args <- if (is.null(case$train_x)) list() else list(train_x = case$train_x)
    expect_identical(do.call(mivra_rsq, c(list(case$fit, x, d$y, threads = 1), args)),
                     mivra_rsq(engine, case$seen, d$y, threads = 1), info = name)
  }
  # A formula that makes no dummy columns: each variable is its own column.
  expect_identical(mivra_rsq(cases$formula$fit, x, d$y, train_x = x, groups = "predictors",
                             threads = 1),
                   mivra_rsq(cases$formula$fit, x, d$y, train_x = x, threads = 1))
  # groups = "predictors" puts a recipe's dummy columns back into their variable.
  wf <- cases$workflow_recipe$fit
  expect_identical(mivra_rsq(wf, x, d$y, groups = "predictors", threads = 1),
                   mivra_rsq(wf, x, d$y, groups = list(g = c("g_v", "g_w")), threads = 1))
  # A parsnip fit of a forest needs the training predictors; data it cannot
  # prepare is refused.
  expect_error(mivra_rsq(cases$formula$fit, x, d$y), "pass them as `train_x`",
               class = "mivra_data_error")
  expect_error(mivra_shap(wf, d["a"]), "cannot be prepared", class = "mivra_data_error")
})

test_that("a recipe whose steps may mix variables has no predictors to group", {
  d <- tidy_data()
  rec <- recipes::step_pca(recipes::step_dummy(recipes::recipe(y ~ ., data = d), g),
                           recipes::all_predictors(), num_comp = 2)
  wf <- parsnip::fit(workflows::add_model(workflows::add_recipe(workflows::workflow(), rec),
                                          ranger_forest()), data = d)
  x <- d[c("a", "b", "g")]
  expect_length(mivra_rsq(wf, x, d$y, threads = 1)$rsq, 2L)
  expect_error(mivra_rsq(wf, x, d$y, groups = "predictors"), "step_pca\\(\\) may make a column",
               class = "mivra_argument_error")
})

test_that("xgboost fits of parsnip and workflows: their booster's results, grouped by variable", {
  skip_if_not_installed("xgboost")
  skip_if_not_installed("withr")
  # parsnip codes factors for xgboost with its contr_one_hot(), which
  # model.matrix() finds on the search path only.
  withr::local_package("parsnip")
  d <- tidy_data()
  x <- d[c("g", "b", "a")]
  parsnip_model <- parsnip::set_engine(parsnip::boost_tree(mode = "regression", trees = 15), "xgboost",
                              nthread = 1)
  cases <- list(
    formula = parsnip::fit(parsnip_model, y ~ ., data = d),
    workflow_formula = parsnip::fit(workflows::add_model(workflows::add_formula(
      workflows::workflow(), y ~ .), parsnip_model), data = d))
  # The columns the booster was given: every level of g its own column.
  seen <- cbind(a = d$a, b = d$b, gu = as.numeric(d$g == "u"), gv = as.numeric(d$g == "v"),
                gw = as.numeric(d$g == "w"))
  by_hand <- list(g = c("gu", "gv", "gw"))
  for (name in names(cases)) {
    fit <- cases[[name]]
    booster <- if (inherits(fit, "workflow")) workflows::extract_fit_engine(fit) else fit$fit
    model <- tidymodels_model(fit)
    expect_identical(model$feature_names, colnames(seen), info = name)
    # xgboost predicts in single precision.
    expect_equal(predict(model, x), predict(fit, x)$.pred, tolerance = 1e-6, info = name)
    expect_identical(mivra_rsq(fit, x, d$y, threads = 1),
                     mivra_rsq(booster, seen, d$y, threads = 1), info = name)
    grouped <- mivra_rsq(fit, x, d$y, groups = "predictors", threads = 1)
    expect_identical(grouped, mivra_rsq(fit, x, d$y, groups = by_hand, threads = 1), info = name)
    expect_setequal(names(grouped$rsq), c("a", "b", "g"))
    # The shapviz method's feature values are the user's variables.
    shap <- mivra_shap(fit, x, groups = "predictors", threads = 1)
    expect_identical(attr(shap, "feature_values"), x[colnames(shap)], info = name)
  }
})
