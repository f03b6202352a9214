# Models with one output per class.

# A 3-class record put together from the one-class records of a ranger
# probability forest: tree t of class c is a tree of record c.
stacked_class_model <- function(models) {
  m <- models[[1L]]
  m$trees <- do.call(c, lapply(models, `[[`, "trees"))
  m$scale <- do.call(c, lapply(models, `[[`, "scale"))
  m$tree_class <- rep(seq_along(models) - 1L, lengths(lapply(models, `[[`, "trees")))
  m$n_classes <- length(models)
  m$base_score <- vapply(models, `[[`, 0, "base_score")
  m$class <- NULL
  mivra:::validate_mivra_model(m)
}

three_class_data <- function(n, seed = 1) {
  set.seed(seed)
  x <- data.frame(a = rnorm(n), b = rnorm(n), c = runif(n), d = rnorm(n))
  y <- factor(ifelse(x$a + 0.5 * x$b > 0.5, "hi", ifelse(x$a - x$c < -0.5, "lo", "mid")),
              levels = c("lo", "mid", "hi"))
  list(x = x, y = y)
}

test_that("the engine's K outputs are its classes' one-output models side by side", {
  skip_if_not_installed("ranger")
  d <- three_class_data(2600)
  fit <- ranger::ranger(x = d$x, y = d$y, probability = TRUE, num.trees = 6, max.depth = 4,
                        num.threads = 1, seed = 1)
  ones <- lapply(levels(d$y), function(k) ranger_model(fit, d$x, class = k))
  m <- stacked_class_model(ones)
  xm <- as.matrix(d$x)
  r <- mivra:::engine_rows(m, xm, shap = TRUE)
  expect_identical(dim(r$prediction), c(2600L, 3L))
  expect_identical(dim(r$shap), c(2600L, 4L, 3L))
  for (k in 1:3) {
    one <- mivra:::engine_rows(ones[[k]], xm, shap = TRUE)
    expect_identical(r$prediction[, k], one$prediction)
    expect_identical(r$shap[, , k], one$shap)
    expect_identical(r$baselines[k], one$baseline)
  }
  expect_identical(mivra:::engine_rows(m, xm, shap = TRUE, chunks = 3, threads = 2)[c("prediction", "shap")],
                   r[c("prediction", "shap")])
  # Classes outside 0..K-1, and base scores not one per class, are refused.
  bad <- m
  bad$tree_class[2] <- 3L
  expect_error(mivra:::validate_mivra_model(bad), class = "mivra_model_error")
  bad <- m
  bad$base_score <- 0
  expect_error(mivra:::validate_mivra_model(bad), class = "mivra_model_error")
})

# Forests of iris's three classes read for all of them, with each fit's own
# class probabilities (ranger's leaf probabilities, the vote fractions of
# ranger classification and randomForest forests).
iris_forests <- function() {
  x <- iris[, 1:4]
  out <- list()
  if (requireNamespace("ranger", quietly = TRUE)) {
    prob <- ranger::ranger(x = x, y = iris$Species, probability = TRUE, num.trees = 30,
                           num.threads = 1, seed = 3)
    votes <- ranger::ranger(x = x, y = iris$Species, num.trees = 30, num.threads = 1, seed = 3)
    all_votes <- predict(votes, x, predict.all = TRUE)$predictions
    out$`ranger probability` <- list(fit = prob, p = predict(prob, x)$predictions)
    out$`ranger classification` <- list(fit = votes, p = sapply(seq_along(levels(iris$Species)),
                                                               function(k) rowMeans(all_votes == k)))
  }
  if (requireNamespace("randomForest", quietly = TRUE)) {
    set.seed(3)
    rf <- randomForest::randomForest(x, iris$Species, ntree = 30)
    out$randomForest <- list(fit = rf, p = predict(rf, x, type = "prob"))
  }
  out
}

test_that("forests of three classes predict their fits' probabilities; TreeSHAP adds up to them", {
  cases <- iris_forests()
  if (!length(cases)) skip("neither ranger nor randomForest is installed")
  x <- iris[, 1:4]
  for (name in names(cases)) {
    m <- as_mivra_model(cases[[name]]$fit, train_x = x)
    expect_identical(m$n_classes, 3L, info = name)
    expect_identical(m$classes, levels(iris$Species), info = name)
    p <- predict(m, x)
    expect_identical(colnames(p), levels(iris$Species))
    expect_equal(unname(p), unname(unclass(cases[[name]]$p)[, ]), tolerance = 1e-12, info = name)
    s <- mivra_shap(m, x)
    expect_s3_class(s, "mivra_shap")
    expect_identical(dimnames(s)[2:3], list(colnames(x), levels(iris$Species)))
    expect_length(attr(s, "baseline"), 3L)
    sums <- apply(unclass(s), c(1, 3), sum) + rep(attr(s, "baseline"), each = nrow(x))
    expect_equal(unname(sums), unname(p), tolerance = 1e-12, info = name)
    expect_identical(unname(predict(m, as.matrix(x))), unname(p))
    # class = gives the class's slice, as the fit read for that class gives it.
    v <- mivra_shap(m, x, class = "versicolor")
    expect_identical(dim(v), dim(x) + 0:0)
    expect_equal(unclass(v)[, ], unclass(s)[, , "versicolor"], tolerance = 1e-15,
                 ignore_attr = TRUE)
    one <- as_mivra_model(cases[[name]]$fit, train_x = x, class = "versicolor")
    expect_equal(unclass(mivra_shap(one, x)), unclass(v), tolerance = 1e-15, ignore_attr = TRUE)
    long <- as.data.frame(s)
    expect_identical(names(long), c("row", "feature", "class", "value", "feature_value"))
    expect_identical(nrow(long), length(s))
    expect_identical(long$value[long$class == "virginica" & long$feature == "Petal.Width"],
                     unname(unclass(s)[, "Petal.Width", "virginica"]))
  }
})

test_that("the pooled Brier skill score is the sum of the classes' games", {
  cases <- iris_forests()
  if (!length(cases)) skip("neither ranger nor randomForest is installed")
  x <- iris[, 1:4]
  y <- iris$Species
  ind <- outer(as.character(y), levels(y), `==`) + 0
  for (name in names(cases)) {
    m <- as_mivra_model(cases[[name]]$fit, train_x = x)
    for (rule in c("symmetric", "sequential")) {
      info <- paste(name, rule)
      r <- mivra_rsq(m, x, y, trees = rule)
      sst <- sum(sweep(ind, 2, colMeans(ind))^2)
      expect_equal(r$SST, sst, info = info)
      expect_equal(r$model_rsq, 1 - sum((ind - cases[[name]]$p)^2) / sst, tolerance = 1e-12,
                   info = info)
      expect_equal(sum(r$rsq) + r$unattributed, r$model_rsq, tolerance = 1e-12, info = info)
      expect_equal(colSums(mivra_loss(m, x, y, trees = rule)), r$loss_sum, tolerance = 1e-10,
                   info = info)
      # Each class's own Brier skill score, weighted by its share of SST.
      per_class <- lapply(levels(y), function(k) mivra_rsq(m, x, y, trees = rule, class = k))
      expect_identical(per_class[[3]], mivra_rsq(m, x, ind[, 3], trees = rule, class = "virginica"))
      weighted <- Reduce(`+`, lapply(per_class, function(q) q$rsq * q$SST / sst))
      expect_equal(r$rsq, weighted, tolerance = 1e-12, info = info)
      expect_identical(per_class[[2]]$class, "versicolor")
      expect_match(paste(capture.output(print(per_class[[2]])), collapse = "\n"),
                   "Brier skill score of class \"versicolor\"")
    }
    printed <- paste(capture.output(print(r)), collapse = "\n")
    expect_match(printed, "Brier skill score over 3 classes")
    expect_match(as.data.frame(r)$decomposed[1], "Brier skill score over 3 classes")
  }
})

test_that("K-class shares do not depend on tree order, level order of y, chunks or threads", {
  skip_if_not_installed("ranger")
  x <- iris[, 1:4]
  fit <- ranger::ranger(x = x, y = iris$Species, probability = TRUE, num.trees = 20,
                        num.threads = 1, seed = 5)
  m <- ranger_model(fit, x)
  r <- mivra_rsq(m, x, iris$Species)
  # The trees listed in reverse (classes and all).
  rev_m <- m
  rev_m$trees <- rev(m$trees)
  rev_m$tree_class <- rev(m$tree_class)
  rev_m$scale <- rev(m$scale)
  expect_equal(mivra_rsq(rev_m, x, iris$Species)$rsq, r$rsq, tolerance = 1e-12)
  # y's level order, character labels, codes 0..2.
  shuffled <- factor(iris$Species, levels = rev(levels(iris$Species)))
  expect_identical(mivra_rsq(m, x, shuffled), r)
  expect_identical(mivra_rsq(m, x, as.character(iris$Species)), r)
  expect_identical(mivra_rsq(fit, x, iris$Species, train_x = x), r)
  # Rows in chunks and threads (three chunks need more than 2,048 rows).
  d <- three_class_data(2600)
  fit2 <- ranger::ranger(x = d$x, y = d$y, probability = TRUE, num.trees = 6, max.depth = 4,
                         num.threads = 1, seed = 1)
  m2 <- ranger_model(fit2, d$x)
  one <- mivra_rsq(m2, d$x, d$y, threads = 1)
  expect_identical(mivra_rsq(m2, d$x, d$y, threads = 2, chunks = 3), one)
  expect_identical(mivra_loss(m2, d$x, d$y, threads = 2, chunks = 3),
                   mivra_loss(m2, d$x, d$y, threads = 1))
})

test_that("two-class forests keep their one-class record and shares", {
  skip_if_not_installed("ranger")
  x <- iris[51:150, 1:4]
  y <- droplevels(iris$Species[51:150])
  fit <- ranger::ranger(x = x, y = y, probability = TRUE, num.trees = 10, num.threads = 1,
                        seed = 2)
  m <- ranger_model(fit, x)
  expect_identical(m$n_classes, 1L)
  expect_null(m$tree_class)
  expect_identical(m[["class"]], "virginica")
  # Read for either class: the same shares (symmetric rule).
  r <- mivra_rsq(m, x, y)
  r_first <- mivra_rsq(fit, x, y, train_x = x, class = "versicolor")
  expect_equal(r_first$rsq, r$rsq, tolerance = 1e-12)
  expect_identical(dim(mivra_shap(m, x)), dim(x) + 0:0)
  # The same forest as two outputs, one per class: the pooled Brier skill
  # score of two classes is the one-class score, with the same shares.
  both <- stacked_class_model(lapply(levels(y), function(k) ranger_model(fit, x, class = k)))
  pooled <- mivra_rsq(both, x, y)
  expect_equal(pooled$model_rsq, r$model_rsq, tolerance = 1e-12)
  expect_equal(pooled$rsq, r$rsq, tolerance = 1e-12)
  expect_equal(pooled$SST, 2 * r$SST, tolerance = 1e-12)
  expect_s3_class(mivra_plan(both, x, y, threads = 1), "mivra_plan")
  one_plan <- mivra_plan(both, x, y, threads = 1, class = "virginica")
  expect_identical(one_plan, mivra_plan(m, x, y, threads = 1))
})

test_that("y outside the classes, too many levels and a contradictory class are refused", {
  skip_if_not_installed("ranger")
  x <- iris[, 1:4]
  fit <- ranger::ranger(x = x, y = iris$Species, probability = TRUE, num.trees = 5,
                        num.threads = 1, seed = 1)
  m <- ranger_model(fit, x)
  extra <- factor(iris$Species, levels = c(levels(iris$Species), "rose"))
  expect_error(mivra_rsq(m, x, extra), "`y` is a factor of 4 levels.*3 classes",
               class = "mivra_data_error")
  expect_error(mivra_rsq(m, x, replace(as.character(iris$Species), 7, "rose")),
               "`y` holds label.*rose", class = "mivra_data_error")
  # Numbers could be codes of the labels in any order: a model with labels
  # takes the labels only.
  expect_error(mivra_loss(m, x, as.integer(iris$Species) - 1L), "`y`.*classes themselves",
               class = "mivra_data_error")
  # A model without labels takes codes 0..K-1, and refuses others.
  bare <- m
  bare$classes <- NULL
  expect_identical(mivra_rsq(bare, x, as.integer(iris$Species) - 1L)$rsq,
                   mivra_rsq(m, x, iris$Species)$rsq)
  expect_error(mivra_rsq(bare, x, as.integer(iris$Species)), "`y`.*codes 0..2",
               class = "mivra_data_error")
  expect_error(mivra_rsq(m, x, iris$Species, class = "rose"), "one of the model's classes",
               class = "mivra_argument_error")
  one <- ranger_model(fit, x, class = "setosa")
  expect_error(mivra_shap(one, x, class = "virginica"), "virginica.*contradicts.*setosa",
               class = "mivra_argument_error")
  expect_identical(mivra_shap(one, x, class = "setosa"), mivra_shap(one, x))
  expect_error(mivra_rsq(m, x, iris$Species, game = "model"), "whole-model game",
               class = "mivra_unsupported_error")
  # Worse than the class frequencies: a warning that says how y was read.
  set.seed(3)
  expect_warning(mivra_rsq(m, x, sample(iris$Species)), "matched by label",
                 class = "mivra_warning")
})

test_that("a multinomial gbm fit is read as softmax margins of its classes", {
  skip_if_not_installed("gbm")
  set.seed(2)
  fit <- suppressWarnings(gbm::gbm(Species ~ ., data = iris, distribution = "multinomial",
                                   n.trees = 15, interaction.depth = 2, verbose = FALSE))
  x <- iris[, 1:4]
  m <- gbm_model(fit)
  expect_identical(m$link, "softmax")
  link <- predict(fit, iris, n.trees = 15)[, , 1]
  expect_equal(unname(predict(m, x, type = "link")), unname(link), tolerance = 1e-12)
  expect_equal(unname(predict(m, x)),
               unname(predict(fit, iris, n.trees = 15, type = "response")[, , 1]), tolerance = 1e-12)
  expect_equal(unname(predict(gbm_model(fit, n.trees = 4), x, type = "link")),
               unname(predict(fit, iris, n.trees = 4)[, , 1]), tolerance = 1e-12)
  s <- mivra_shap(m, x)
  expect_identical(attr(s, "scale"), "margin (softmax)")
  sums <- apply(unclass(s), c(1, 3), sum) + rep(attr(s, "baseline"), each = nrow(x))
  expect_equal(unname(sums), unname(link), tolerance = 1e-12)
  # Its iterations' K trees are the rounds of its multinomial log-loss, whose
  # pseudo-R-squared is that of gbm's own probabilities.
  expect_identical(m$tree_round, rep(0:14, each = 3))
  r <- mivra_rsq(m, x, iris$Species)
  prob <- predict(fit, iris, n.trees = 15, type = "response")[, , 1]
  null <- 150 * log(3)
  expect_equal(r$model_rsq, 1 + sum(log(prob[cbind(1:150, as.integer(iris$Species))])) / null,
               tolerance = 1e-10)
})

test_that("shapviz() of K-class values gives one shapviz object per class", {
  skip_if_not_installed("shapviz")
  skip_if_not_installed("ranger")
  x <- iris[, 1:4]
  fit <- ranger::ranger(x = x, y = iris$Species, probability = TRUE, num.trees = 5,
                        num.threads = 1, seed = 1)
  s <- mivra_shap(fit, x, train_x = x)
  sv <- shapviz::shapviz(s)
  expect_s3_class(sv, "mshapviz")
  expect_identical(names(sv), levels(iris$Species))
  expect_equal(unname(shapviz::get_shap_values(sv[["virginica"]])),
               unname(unclass(s)[, , "virginica"]))
})
