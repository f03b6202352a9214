# A ranger probability forest is the forest of one class's probability; its
# R-squared against the class indicator is the Brier skill score.

test_that("a ranger probability forest decomposes its Brier skill score", {
  skip_if_not_installed("ranger")
  set.seed(31)
  n <- 300
  x <- data.frame(a = rnorm(n), b = runif(n), c = rnorm(n))
  cls <- factor(ifelse(x$a + 2 * x$b + rnorm(n, sd = 0.5) > 1, "yes", "no"))
  fit <- ranger::ranger(x = x, y = cls, probability = TRUE, num.trees = 20, seed = 1,
                        num.threads = 1)
  model <- ranger_model(fit, x)
  p_yes <- predict(fit, x)$predictions[, "yes"]
  expect_equal(predict(model, x), p_yes, tolerance = 1e-12)
  shap <- mivra_shap(model, x)
  expect_equal(unname(rowSums(shap)) + attr(shap, "baseline"), p_yes, tolerance = 1e-12)

  y01 <- as.numeric(cls == "yes")
  r <- mivra_rsq(model, x, y01)
  # The verbs on the fit take the classes as y and give the same shares.
  expect_equal(mivra_rsq(fit, x, cls, train_x = x)$rsq, r$rsq, tolerance = 1e-12)
  # The model's R-squared in the account is the forest's Brier skill score.
  brier <- mean((y01 - p_yes)^2)
  expect_equal(r$model_rsq, 1 - brier / mean((y01 - mean(y01))^2), tolerance = 1e-12)
  loss <- mivra_loss(model, x, y01)
  expect_equal(sum(r$loss_sum), sum(loss), tolerance = 1e-10)
  expect_gt(r$rsq[["a"]], r$rsq[["c"]])
  expect_gt(r$rsq[["b"]], r$rsq[["c"]])

  no <- ranger_model(fit, x, class = "no")
  expect_equal(predict(no, x), 1 - p_yes, tolerance = 1e-12)
  expect_error(ranger_model(fit, x, class = "maybe"), "one of the forest's classes: no, yes")
  reg <- ranger::ranger(x = x, y = y01, num.trees = 2, num.threads = 1)
  expect_error(ranger_model(reg, x, class = "yes"), "probability forests only")
  classif <- ranger::ranger(x = x, y = cls, num.trees = 2, num.threads = 1)
  expect_error(ranger_model(classif, x), "classification forests are not supported")
})

test_that("fit and model take the same class option and the same class labels as y", {
  skip_if_not_installed("ranger")
  set.seed(32)
  n <- 120
  x <- data.frame(a = rnorm(n), b = runif(n))
  cls <- factor(ifelse(x$a + x$b + rnorm(n, sd = 0.5) > 0.5, "yes", "no"))
  fit <- ranger::ranger(x = x, y = cls, probability = TRUE, num.trees = 5, seed = 2,
                        num.threads = 1)
  no <- ranger_model(fit, x, class = "no")
  expect_identical(no$class, "no")
  expect_identical(no$classes, c("no", "yes"))
  y_no <- as.numeric(cls == "no")
  ref <- mivra_rsq(no, x, y_no)
  # The indicator of class "no" from the labels, on the model and on the fit.
  for (y in list(cls, as.character(cls))) {
    expect_identical(mivra_rsq(no, x, y), ref)
    expect_identical(mivra_rsq(fit, x, y, train_x = x, class = "no"), ref)
    expect_identical(mivra_loss(no, x, y), mivra_loss(no, x, y_no))
    expect_identical(mivra_loss(fit, x, y, train_x = x, class = "no"), mivra_loss(no, x, y_no))
  }
  expect_identical(mivra_shap(fit, x, train_x = x, class = "no"), mivra_shap(no, x))
  # The default class is the last one on both routes.
  expect_identical(mivra_rsq(ranger_model(fit, x), x, cls), mivra_rsq(fit, x, cls, train_x = x))
  expect_identical(mivra_rsq(fit, x, cls, train_x = x)$rsq,
                   mivra_rsq(ranger_model(fit, x), x, as.numeric(cls == "yes"))$rsq)
  # Labels outside the classes, and missing labels, are refused alike.
  odd <- as.character(cls)
  odd[3] <- "maybe"
  unknown <- "`y` holds label\\(s\\) that are not classes of the forest: maybe; its classes are no, yes"
  expect_error(mivra_rsq(no, x, odd), unknown)
  expect_error(mivra_loss(fit, x, factor(odd), train_x = x), unknown)
  missing <- replace(cls, 4, NA)
  expect_error(mivra_rsq(no, x, missing), "`y` must not contain NA")
  expect_error(mivra_rsq(fit, x, missing, train_x = x), "`y` must not contain NA")
  # A regression forest takes neither class labels nor `class`.
  reg <- ranger::ranger(x = x, y = y_no, num.trees = 2, num.threads = 1, seed = 3)
  expect_error(mivra_rsq(reg, x, cls, train_x = x), "`y` must be a numeric vector")
  expect_error(mivra_rsq(ranger_model(reg, x), x, cls), "`y` must be a numeric vector")
  expect_error(mivra_shap(reg, x, train_x = x, class = "yes"), "probability forests only")
  if (requireNamespace("randomForest", quietly = TRUE)) {
    set.seed(4)
    rf_fit <- randomForest::randomForest(x, x$a, ntree = 2)
    expect_error(mivra_shap(rf_fit, x, train_x = x, class = "yes"), "Unknown argument.*`class`")
  }
})
