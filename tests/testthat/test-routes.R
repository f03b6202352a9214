# One question asked by two roads must get one answer: a fitted object and
# the model its adapter reads from it, a symmetric model with and without
# groups of one feature each, models of different kinds. Each case gives
# both roads for each verb; their results, or their error messages, must be
# identical.

run_verb <- function(verb, model, x, y, ...) {
  switch(verb,
         rsq = mivra_rsq(model, x, y, ...),
         shap = mivra_shap(model, x, ...),
         loss = mivra_loss(model, x, y, ...))
}

# The value of a call, or the message of its error.
outcome <- function(expr) {
  tryCatch(list(value = expr), error = function(e) list(error = conditionMessage(e)))
}

# case: two functions of the verb (`first`, `second`), the verbs, and
# `error`: NULL when both roads must give a result, else a pattern their
# common message must match.
check_routes <- function(cases) {
  for (name in names(cases)) {
    case <- cases[[name]]
    for (verb in case$verbs) {
      info <- paste(name, verb)
      a <- outcome(case$first(verb))
      b <- outcome(case$second(verb))
      expect_identical(a, b, info = info)
      if (is.null(case$error)) {
        expect_null(a$error, info = info)
      } else {
        expect_match(a$error %||% "(no error)", case$error, info = info)
      }
    }
  }
}

`%||%` <- function(a, b) if (is.null(a)) b else a

every_verb <- c("rsq", "shap", "loss")
one_each <- function(names) stats::setNames(as.list(names), names)

test_that("symmetric models and models of other kinds answer alike with and without groups", {
  set.seed(51)
  trees <- list(sym_tree(c(0, 2), c(0.1, -0.3), c(1.5, -2, 0.25, 3), c(10, 4, 7, 9)),
                sym_tree(c(2, 0), c(0.2, 0.4), c(0.8, -1.1, 2.5, 0.3), c(6, 0, 5, 3)))
  nm <- c("v0", "v1", "v2")
  empty <- symmetric_trees_model(trees, 3, base_score = 1, feature_names = nm)
  full <- symmetric_trees_model(trees[1], 3, base_score = 1, feature_names = nm)
  general <- general_trees_model(list(list(
    children_left = c(1, -1, -1), children_right = c(2, -1, -1), feature = c(1, -1, -1),
    threshold = c(0.5, 0, 0), value = c(0, -1, 1), cover = c(4, 2, 2))), 3, feature_names = nm)
  x <- cbind(v0 = runif(80, -1, 2), v1 = runif(80), v2 = rnorm(80, 0, 0.5))
  x[sample(length(x), 10)] <- NA
  y <- predict(empty, x) + rnorm(80)
  flat <- rep(2, 80)
  groups <- one_each(nm)
  check_routes(list(
    "empty leaf" = list(verbs = c("rsq", "loss"),
                        first = function(v) run_verb(v, empty, x, y),
                        second = function(v) run_verb(v, empty, x, y, groups = groups)),
    "constant y, empty leaf" = list(verbs = "rsq", error = "^`y` has zero variance: R-squared is undefined\\.$",
                                    first = function(v) run_verb(v, empty, x, flat),
                                    second = function(v) run_verb(v, empty, x, flat, groups = groups)),
    "constant y, positive covers" = list(verbs = "rsq", error = "zero variance",
                                         first = function(v) run_verb(v, full, x, flat),
                                         second = function(v) run_verb(v, full, x, flat, groups = groups)),
    "constant y, symmetric and general" = list(verbs = "rsq", error = "zero variance",
                                               first = function(v) run_verb(v, full, x, flat),
                                               second = function(v) run_verb(v, general, x, flat))))
  # The TreeSHAP values of the two roads come from different routines: equal
  # up to rounding.
  expect_equal(mivra_shap(empty, x), mivra_shap(empty, x, groups = groups), tolerance = 1e-12)
})

test_that("a gbm fit and its gbm_model() answer alike, refusals included", {
  skip_if_not_installed("gbm")
  set.seed(52)
  d <- data.frame(a = round(rnorm(80), 1), b = runif(80))
  d$y <- d$a + 2 * d$b + rnorm(80, sd = 0.2)
  fit <- gbm::gbm(y ~ a + b, data = d, distribution = "gaussian", n.trees = 4,
                  interaction.depth = 2, n.minobsinnode = 4)
  model <- gbm_model(fit)
  x <- d[c("a", "b")]
  nan_x <- x
  nan_x$a[3] <- NaN
  twice <- cbind(x, a = 0)
  both <- function(xx, ...) {
    list(first = function(v) run_verb(v, fit, xx, d$y, ...),
         second = function(v) run_verb(v, model, xx, d$y, ...))
  }
  check_routes(list(
    plain = c(both(x), list(verbs = every_verb)),
    groups = c(both(x, groups = list(ab = c("a", "b"))), list(verbs = every_verb)),
    "NaN in x" = c(both(nan_x), list(verbs = every_verb, error = "NaN values that are not NA")),
    "NaN in x, by position" = c(both(unname(as.matrix(nan_x)), by_position = TRUE),
                                list(verbs = every_verb, error = "NaN values that are not NA")),
    "a column twice" = c(both(twice), list(verbs = every_verb,
                                           error = "more than one column named a"))))
  # gbm's own predict() agrees where the model answers.
  expect_equal(predict(model, x), predict(fit, x, n.trees = 4), tolerance = 1e-12)
})

test_that("ranger and randomForest fits and their models answer alike, refusals included", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  set.seed(53)
  x <- data.frame(a = rnorm(90), b = runif(90))
  cls <- factor(ifelse(x$a + x$b + rnorm(90, sd = 0.4) > 0.5, "yes", "no"))
  num <- x$a - x$b + rnorm(90, sd = 0.2)
  prob <- ranger::ranger(x = x, y = cls, probability = TRUE, num.trees = 4, seed = 1,
                         num.threads = 1)
  reg <- ranger::ranger(x = x, y = num, num.trees = 4, seed = 2, num.threads = 1)
  rf <- randomForest::randomForest(x, num, ntree = 4)
  rf_cls <- randomForest::randomForest(x, cls, ntree = 4)
  x0 <- x[0, ]
  odd <- replace(as.character(cls), 5, "maybe")
  forest <- function(fit, adapter, xx, y, train_x, ...) {
    list(first = function(v) run_verb(v, fit, xx, y, train_x = train_x, ...),
         second = function(v) run_verb(v, adapter(train_x), xx, y))
  }
  prob_no <- function(tx) ranger_model(prob, tx, class = "no")
  check_routes(list(
    "class labels as y" = c(forest(prob, prob_no, x, cls, x, class = "no"),
                            list(verbs = every_verb)),
    "labels as characters" = c(forest(prob, prob_no, x, as.character(cls), x, class = "no"),
                               list(verbs = c("rsq", "loss"))),
    "unknown label" = c(forest(prob, prob_no, x, odd, x, class = "no"),
                        list(verbs = c("rsq", "loss"), error = "not classes of the forest: maybe")),
    "default class" = c(forest(prob, function(tx) ranger_model(prob, tx), x, cls, x),
                        list(verbs = c("rsq", "loss"))),
    "randomForest votes, class labels as y" = c(
      forest(rf_cls, function(tx) randomforest_model(rf_cls, tx, class = "no"), x, cls, x,
             class = "no"),
      list(verbs = every_verb)),
    "randomForest votes, default class" = c(
      forest(rf_cls, function(tx) randomforest_model(rf_cls, tx), x, cls, x),
      list(verbs = c("rsq", "loss"))),
    "randomForest votes, unknown label" = c(
      forest(rf_cls, function(tx) randomforest_model(rf_cls, tx), x, odd, x),
      list(verbs = c("rsq", "loss"), error = "not classes of the forest: maybe")),
    "randomForest regression, a class" = c(
      forest(rf, function(tx) randomforest_model(rf, tx, class = "yes"), x, num, x, class = "yes"),
      list(verbs = every_verb, error = "`class` applies to classification forests only")),
    "ranger, train_x without rows" = c(forest(reg, function(tx) ranger_model(reg, tx), x, num, x0),
                                       list(verbs = every_verb, error = "`train_x` has no rows")),
    "randomForest, train_x without rows" = c(
      forest(rf, function(tx) randomforest_model(rf, tx), x, num, x0),
      list(verbs = every_verb, error = "`train_x` has no rows")),
    "x without rows" = c(forest(rf, function(tx) randomforest_model(rf, tx), x0, numeric(0), x),
                         list(verbs = c("shap", "loss"))),
    "a column twice in x" = c(forest(reg, function(tx) ranger_model(reg, tx),
                                     cbind(x, b = 1), num, x),
                              list(verbs = every_verb, error = "more than one column named b"))))
})

test_that("as_mivra_model() is the one reader of fits, and a class of its own can join in", {
  skip_if_not_installed("ranger")
  set.seed(54)
  x <- data.frame(a = rnorm(60), b = runif(60))
  y <- x$a + 2 * x$b + rnorm(60, sd = 0.1)
  fit <- ranger::ranger(x = x, y = y, num.trees = 3, seed = 1, num.threads = 1)
  model <- as_mivra_model(fit, train_x = x)
  expect_identical(model, ranger_model(fit, x))
  expect_identical(as_mivra_model(model), model)
  expect_error(as_mivra_model(model, train_x = x), "Unknown argument\\(s\\): `train_x`",
               class = "mivra_argument_error")
  expect_error(as_mivra_model(fit, trainx = x), "Unknown argument\\(s\\): `trainx`",
               class = "mivra_argument_error")
  expect_error(as_mivra_model(lm(y ~ a, x)), "Unsupported model of class lm",
               class = "mivra_unsupported_error")
  # A method for another class is all the verbs need to read it.
  registerS3method("as_mivra_model", "my_forest", function(model, ...) model$inner,
                   envir = asNamespace("mivra"))
  mine <- structure(list(inner = model), class = "my_forest")
  expect_identical(mivra_rsq(mine, x, y, threads = 1), mivra_rsq(model, x, y, threads = 1))
  expect_identical(mivra_shap(mine, x, threads = 1), mivra_shap(model, x, threads = 1))
  expect_identical(mivra_plan(mine, x, y, threads = 1), mivra_plan(model, x, y, threads = 1))
})
