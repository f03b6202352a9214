# A ranger probability forest is the forest of one class's probability, a
# randomForest classification forest that of one class's share of votes;
# their R-squared against the class indicator is the Brier skill score.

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
  # A classification forest is read as the share of its trees' votes.
  all_votes <- predict(classif, x, predict.all = TRUE)$predictions
  expect_equal(predict(ranger_model(classif, x), x), rowMeans(all_votes == 2), tolerance = 1e-12)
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
    expect_error(mivra_shap(rf_fit, x, train_x = x, class = "yes"),
                 "`class` applies to classification forests only")
  }
})

test_that("a randomForest classification forest decomposes the Brier skill score of its votes", {
  skip_if_not_installed("randomForest")
  set.seed(33)
  n <- 250
  x <- data.frame(a = rnorm(n), b = runif(n), c = rnorm(n),
                  f = factor(sample(c("p", "q", "r", "s"), n, replace = TRUE)))
  cls <- factor(ifelse(x$a + 2 * x$b + (x$f %in% c("p", "r")) + rnorm(n, sd = 0.5) > 1.5,
                       "yes", "no"))
  fit <- randomForest::randomForest(x, cls, ntree = 25, maxnodes = 24)
  model <- randomforest_model(fit, x)
  expect_identical(model$class, "yes")
  expect_identical(model$classes, c("no", "yes"))
  votes <- unname(predict(fit, x, type = "prob"))
  colnames(votes) <- levels(cls)
  # The trees' mean is randomForest's share of votes, for either class; the
  # rows include levels of f that reach level-set splits.
  expect_equal(predict(model, x), votes[, "yes"], tolerance = 1e-12)
  no <- randomforest_model(fit, x, class = "no")
  expect_equal(predict(no, x), votes[, "no"], tolerance = 1e-12)
  shap <- mivra_shap(model, x)
  expect_equal(unname(rowSums(shap)) + attr(shap, "baseline"), votes[, "yes"], tolerance = 1e-12)
  # The two classes' votes add up to 1, tree by tree: their TreeSHAP values
  # are opposite and their baselines add up to 1.
  shap_no <- mivra_shap(no, x)
  expect_equal(unclass(shap_no)[, ], -unclass(shap)[, ], tolerance = 1e-12)
  expect_equal(attr(shap_no, "baseline"), 1 - attr(shap, "baseline"), tolerance = 1e-12)

  y01 <- as.numeric(cls == "yes")
  r <- mivra_rsq(model, x, y01)
  expect_identical(mivra_rsq(model, x, cls), r)
  expect_identical(mivra_rsq(fit, x, cls, train_x = x), r)
  brier <- mean((y01 - votes[, "yes"])^2)
  expect_equal(r$model_rsq, 1 - brier / mean((y01 - mean(y01))^2), tolerance = 1e-12)
  expect_equal(sum(r$loss_sum), sum(mivra_loss(model, x, y01)), tolerance = 1e-10)
  # The Brier score of one class is that of the other; under the symmetric
  # rule over trees (the default for forests) the shares are the same too,
  # while the sequential rule meets other residuals from tree to tree.
  r_no <- mivra_rsq(fit, x, cls, train_x = x, class = "no")
  expect_equal(r_no$model_rsq, r$model_rsq, tolerance = 1e-12)
  expect_equal(r_no$rsq, r$rsq, tolerance = 1e-12)
  expect_gt(r$rsq[["a"]], r$rsq[["c"]])
  expect_gt(r$rsq[["b"]], r$rsq[["c"]])

  # Read tree by tree through getTree(), with covers counted in R, the
  # forest is the same (numeric features: the reference reads no level sets).
  num <- x[, c("a", "b", "c")]
  fit_num <- randomForest::randomForest(num, cls, ntree = 10, maxnodes = 16, keep.inbag = TRUE)
  for (class in c("no", "yes")) {
    ref <- reference_randomforest_model(fit_num, num, class = class)
    expect_equal(unclass(randomforest_model(fit_num, num, class = class))[names(ref)], unclass(ref))
  }

  # More classes: each class against the rest, as for ranger probability
  # forests.
  cls3 <- cut(x$a + x$b, 3, labels = c("lo", "mid", "hi"))
  fit3 <- randomForest::randomForest(x, cls3, ntree = 15, maxnodes = 16)
  votes3 <- unname(predict(fit3, x, type = "prob"))
  colnames(votes3) <- levels(cls3)
  for (class in levels(cls3)) {
    m3 <- randomforest_model(fit3, x, class = class)
    expect_equal(predict(m3, x), votes3[, class], tolerance = 1e-12)
    r3 <- mivra_rsq(m3, x, cls3)
    expect_identical(r3, mivra_rsq(m3, x, as.numeric(cls3 == class)))
  }
  # Without `class`, a forest of three classes is read for all of them.
  all3 <- randomforest_model(fit3, x)
  expect_identical(all3$n_classes, 3L)
  expect_null(all3[["class"]])
  expect_equal(unname(predict(all3, x)), unname(unclass(votes3)[, ]), tolerance = 1e-12)
  expect_error(randomforest_model(fit, x, class = "maybe"), "one of the forest's classes: no, yes")
  expect_error(mivra_rsq(model, x, replace(as.character(cls), 2, "maybe")),
               "not classes of the forest: maybe")
  unsupervised <- randomForest::randomForest(num, ntree = 3)
  expect_error(randomforest_model(unsupervised, num), "randomForest unsupervised forests are not")
})
