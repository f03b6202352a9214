# Faults met on real fits of forests and classifiers, each read as the fit
# itself reads it or refused with a classed condition.

# A small regression data set with an unordered factor and numeric columns.
fault_data <- function(n = 120, seed = 5) {
  set.seed(seed)
  x <- data.frame(a = runif(n), b = sample(1:5, n, TRUE),
                  f = factor(sample(c("p", "q", "r", "s"), n, TRUE)))
  list(x = x, y = x$a + (x$f %in% c("q", "s")) + 0.2 * x$b + rnorm(n, sd = 0.2))
}

test_that("a model without trees predicts its base score and attributes nothing", {
  x <- matrix(c(1, 2, 3, 4, 5, 6), 3)
  for (link in c("identity", "logit")) {
    model <- general_trees_model(list(), 2, base_score = 0.25, link = link)
    y <- if (link == "logit") c(0, 1, 1) else c(1, 2, 4)
    expect_equal(predict(model, x, type = "link"), rep(0.25, 3), info = link)
    expect_true(all(mivra_shap(model, x) == 0), info = link)
    expect_true(all(suppressWarnings(mivra_rsq(model, x, y))$rsq == 0), info = link)
    expect_true(all(mivra_loss(model, x, y) == 0), info = link)
    expect_identical(nrow(mivra_plan(model, x, y)), 0L, info = link)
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

test_that("faults of y are refused with their class", {
  skip_if_not_installed("ranger")
  d <- fault_data()
  fit <- ranger::ranger(x = d$x, y = d$y, num.trees = 5, seed = 1, num.threads = 1)
  model <- ranger_model(fit, d$x)
  classes <- factor(c("lo", "mid", "hi")[1 + (d$y > 1) + (d$y > 2)])
  prob <- ranger::ranger(x = d$x, y = classes, num.trees = 5, seed = 1, num.threads = 1,
                         probability = TRUE)
  cases <- list(
    list(quote(mivra_rsq(model, d$x)), "mivra_argument_error", "`y` is needed"),
    list(quote(mivra_rsq(model, d$x, NULL)), "mivra_argument_error", "`y` is needed"),
    list(quote(mivra_loss(model, d$x)), "mivra_argument_error", "`y` is needed"),
    list(quote(mivra_rsq(prob, d$x, as.integer(classes), train_x = d$x)), "mivra_data_error",
         "`y` of a forest .* 0 and 1 only"))
  for (k in cases) {
    err <- tryCatch(eval(k[[1]]), error = identity)
    expect_s3_class(err, k[[2]])
    expect_s3_class(err, "mivra_error")
    expect_match(conditionMessage(err), k[[3]], info = deparse(k[[1]]))
  }
  # mivra_plan() still plans TreeSHAP without y.
  expect_s3_class(mivra_plan(model, d$x, threads = 1), "mivra_plan")
})
