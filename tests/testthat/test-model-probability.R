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
