# Trained mlr3 learners: read through the fit they hold, with the task's
# features taken from x.
skip_if_not_installed("mlr3")
skip_if_not_installed("mlr3learners")
skip_if_not_installed("ranger")

test_that("an mlr3 ranger learner gives the results of its fit and its own predictions", {
  set.seed(73)
  n <- 100
  d <- data.frame(a = rnorm(n), b = runif(n),
                  g = factor(sample(c("u", "v", "w"), n, replace = TRUE)))
  d$y <- d$a + 2 * (d$g == "v") - d$b * (d$g == "w") + rnorm(n, sd = 0.3)
  requireNamespace("mlr3learners", quietly = TRUE)
  task <- mlr3::as_task_regr(d, target = "y")
  learner <- mlr3::lrn("regr.ranger", num.trees = 20, num.threads = 1, seed = 1)
  learner$train(task)
  # Columns in another order, and one the task does not use.
  x <- d[c("g", "b", "a")]
  x$extra <- 1
  engine_fit <- if (inherits(learner$model, "ranger")) learner$model else learner$model$model
  engine <- ranger_model(engine_fit, train_x = d[c("a", "b", "g")])
  model <- mlr3_model(learner, train_x = x)
  expect_equal(predict(model, x), learner$predict_newdata(d)$response, tolerance = 1e-10)
  expect_identical(mivra_rsq(learner, x, d$y, train_x = x, threads = 1),
                   mivra_rsq(engine, d[c("a", "b", "g")], d$y, threads = 1))
  expect_error(mivra_rsq(learner, x, d$y), "pass them as `train_x`", class = "mivra_data_error")
  expect_error(mivra_shap(learner, x[c("a", "b")], train_x = x), "lacks the task's feature",
               class = "mivra_data_error")
  untrained <- mlr3::lrn("regr.ranger")
  expect_error(mivra_shap(untrained, x), "not trained", class = "mivra_model_error")
})
