forest_data <- function() {
  d <- datasets::airquality[stats::complete.cases(datasets::airquality), ]
  list(x = as.matrix(d[, c("Solar.R", "Wind", "Temp", "Month", "Day")]), y = d$Ozone)
}

# Per-tree identity of the shares, with per-tree predictions from the
# forest's own predict() and expectations as the mean tree output over the
# training rows (the covers count exactly those rows). By default a forest's
# shares add up to the squared error it removes from that of its expected
# output; in order, tree by tree, on request.
check_forest_shares <- function(model, x, y, tree_pred_train, tree_pred) {
  res <- mivra_rsq(model, x, y)
  t <- ncol(tree_pred)
  sst <- sum((y - mean(y))^2)
  expectation <- colMeans(tree_pred_train)
  expected <- sum((y - mean(expectation))^2 - (y - rowMeans(tree_pred))^2) / sst
  expect_equal(sum(res$rsq), expected, tolerance = 1e-9)
  in_order <- mivra_rsq(model, x, y, trees = "sequential")
  expect_equal(sum(in_order$rsq), -loss_change_total(y, 0, tree_pred, expectation, scale = 1 / t) / sst,
               tolerance = 1e-9)
  expect_identical(names(res$rsq), colnames(x))
  res
}

test_that("ranger: per-tree TreeSHAP reproduces predict() and the shares add up", {
  skip_if_not_installed("ranger")
  d <- forest_data()
  set.seed(11)
  fit <- ranger::ranger(x = d$x, y = d$y, num.trees = 25, max.depth = 5, seed = 11,
                        num.threads = 1)
  m <- ranger_model(fit, d$x)
  s <- mivra_shap(m, d$x)
  expect_equal(unname(rowSums(s)) + attr(s, "baseline"),
               predict(fit, d$x, num.threads = 1)$predictions, tolerance = 1e-10)
  per_tree <- predict(fit, d$x, predict.all = TRUE, num.threads = 1)$predictions
  check_forest_shares(m, d$x, d$y, per_tree, per_tree)
  # The S3 method on the fit itself gives the same shares.
  expect_equal(mivra_rsq(fit, d$x, d$y, train_x = d$x)$rsq, mivra_rsq(m, d$x, d$y)$rsq)
})

test_that("randomForest: per-tree TreeSHAP reproduces predict() and the shares add up", {
  skip_if_not_installed("randomForest")
  d <- forest_data()
  set.seed(12)
  fit <- randomForest::randomForest(d$x, d$y, ntree = 25, maxnodes = 12)
  m <- randomforest_model(fit, d$x)
  s <- mivra_shap(m, d$x)
  expect_equal(unname(rowSums(s)) + attr(s, "baseline"), unname(predict(fit, d$x)),
               tolerance = 1e-10)
  per_tree <- predict(fit, d$x, predict.all = TRUE)$individual
  check_forest_shares(m, d$x, d$y, per_tree, per_tree)
  # Shares measured on other rows than the ones that set the covers.
  half <- seq_len(nrow(d$x)) <= 55
  check_forest_shares(m, d$x[!half, ], d$y[!half], per_tree,
                      predict(fit, d$x[!half, ], predict.all = TRUE)$individual)
  # Covers from too few rows leave splits that no row reaches: those
  # branches have probability 0 (one half each when both sides are empty),
  # and the values still add up to the forest's predictions.
  few <- randomforest_model(without_row_count(fit), d$x[1:3, ])
  expect_true(any(vapply(few$trees, function(tr) any(tr$cover == 0), TRUE)))
  s_few <- mivra_shap(few, d$x)
  expect_equal(unname(rowSums(s_few)) + attr(s_few, "baseline"), unname(predict(fit, d$x)),
               tolerance = 1e-10)
  expect_true(all(is.finite(mivra_rsq(few, d$x, d$y)$rsq)))
})

test_that("forest adapters refuse what they cannot read", {
  skip_if_not_installed("ranger")
  d <- forest_data()
  fit <- ranger::ranger(x = d$x, y = d$y, num.trees = 3, seed = 1, num.threads = 1)
  expect_error(ranger_model(fit, d$x[, 1:3]), "lacks the model's feature column")
  expect_error(ranger_model(list(), d$x), "must be a ranger fit")
  # Survival forests have no reading; classification forests are read as
  # their votes (test-multiclass.R).
  surv <- fit
  surv$treetype <- "Survival"
  surv$forest$treetype <- "Survival"
  expect_error(ranger_model(surv, d$x), "survival forests are not supported",
               class = "mivra_unsupported_error")
  expect_error(mivra_rsq(list(a = 1), d$x, d$y), "Unsupported model of class list")
})

# Fits of every layout the forest adapters read, each with its training
# rows: regression and probability forests, in-bag counts, factor columns
# read by label, fewer rows than the fit was trained on.
conversion_cases <- function() {
  d <- forest_data()
  set.seed(31)
  n <- 120
  fx <- data.frame(size = round(runif(n, 1, 5), 1),
                   colour = factor(sample(c("red", "green", "blue"), n, TRUE)),
                   grade = factor(sample(c("low", "mid", "high"), n, TRUE),
                                  levels = c("low", "mid", "high"), ordered = TRUE),
                   weight = round(rnorm(n, 10), 2))
  fy <- 2 * fx$size + c(blue = 1, green = -2, red = 3)[as.character(fx$colour)] +
    as.integer(fx$grade) + rnorm(n, sd = 0.5)
  out <- list()
  if (requireNamespace("ranger", quietly = TRUE)) {
    rg <- function(...) ranger::ranger(..., num.trees = 6, seed = 7, num.threads = 1)
    # Classes in an order other than the alphabetical one.
    species <- factor(iris$Species, levels = c("virginica", "setosa", "versicolor"))
    prob <- rg(x = iris[-5], y = species, probability = TRUE)
    out <- c(out, list(
      "ranger regression" = list(fit = rg(x = d$x, y = d$y), train_x = d$x),
      "ranger in-bag" = list(fit = rg(x = d$x, y = d$y, keep.inbag = TRUE), train_x = d$x),
      "ranger formula" = list(fit = rg(Ozone ~ ., data = stats::na.omit(datasets::airquality)),
                              train_x = stats::na.omit(datasets::airquality)),
      "ranger fewer rows" = list(fit = without_row_count(rg(x = d$x, y = d$y, max.depth = 4)),
                                 train_x = d$x[1:9, ]),
      "ranger probability" = list(fit = prob, train_x = iris[-5]),
      "ranger probability, first class" = list(fit = prob, train_x = iris[-5], class = "virginica"),
      "ranger probability, in-bag" = list(fit = rg(x = iris[-5], y = iris$Species,
                                                   probability = TRUE, keep.inbag = TRUE),
                                          train_x = iris[-5], class = "setosa"),
      "ranger classification, all classes" = list(fit = rg(x = iris[-5], y = species),
                                                   train_x = iris[-5]),
      "ranger classification, one class" = list(fit = rg(x = iris[-5], y = species),
                                                train_x = iris[-5], class = "setosa"),
      "ranger factors, order" = list(fit = rg(x = fx, y = fy, respect.unordered.factors = "order"),
                                     train_x = fx),
      "ranger factors, ignore" = list(fit = rg(x = fx, y = fy, respect.unordered.factors = "ignore"),
                                      train_x = fx)))
  }
  if (requireNamespace("randomForest", quietly = TRUE)) {
    rf <- function(...) {
      set.seed(8)
      randomForest::randomForest(..., ntree = 6)
    }
    ordered_fx <- fx
    ordered_fx$colour <- factor(fx$colour, ordered = TRUE)
    out <- c(out, list(
      "randomForest regression" = list(fit = rf(d$x, d$y), train_x = d$x),
      "randomForest in-bag" = list(fit = rf(d$x, d$y, keep.inbag = TRUE), train_x = d$x),
      "randomForest fewer rows" = list(fit = without_row_count(rf(d$x, d$y, maxnodes = 8)),
                                       train_x = d$x[40:45, ]),
      "randomForest ordered factors" = list(fit = rf(ordered_fx, fy), train_x = ordered_fx),
      "randomForest classes" = list(fit = rf(iris[-5], iris$Species), train_x = iris[-5],
                                    all_classes = TRUE),
      "randomForest formula" = list(fit = rf(fy ~ ., data = cbind(ordered_fx, fy = fy)),
                                    train_x = ordered_fx)))
  }
  out
}

convert_fit <- function(case) {
  if (inherits(case$fit, "ranger")) ranger_model(case$fit, case$train_x, case$class)
  else randomforest_model(case$fit, case$train_x)
}

reference_model <- function(case) {
  if (inherits(case$fit, "ranger")) reference_ranger_model(case$fit, case$train_x, case$class)
  else reference_randomforest_model(case$fit, case$train_x, all_classes = isTRUE(case$all_classes))
}

test_that("forest fits convert to the models of treeInfo()/getTree() and covers routed in R", {
  cases <- conversion_cases()
  if (!length(cases)) skip("neither ranger nor randomForest is installed")
  for (name in names(cases)) {
    model <- convert_fit(cases[[name]])
    expect_identical(model, reference_model(cases[[name]]), info = name)
    # Every tree's arrays, with their types, one by one (a clearer report).
    ref <- reference_model(cases[[name]])
    for (t in seq_along(model$trees)) {
      expect_identical(model$trees[[t]], ref$trees[[t]], info = paste(name, "tree", t))
    }
  }
  # The cases cover what they are meant to: zero covers from few rows and
  # in-bag weights that are not all one.
  for (name in intersect(c("ranger fewer rows", "randomForest fewer rows"), names(cases))) {
    fewer <- convert_fit(cases[[name]])
    expect_true(any(vapply(fewer$trees, function(tr) any(tr$cover == 0), TRUE)), info = name)
  }
  for (name in intersect(c("ranger in-bag", "randomForest in-bag"), names(cases))) {
    cs <- cases[[name]]
    weighted <- convert_fit(cs)
    cs$fit$inbag.counts <- cs$fit$inbag <- NULL
    expect_false(identical(weighted$trees[[1]]$cover, convert_fit(cs)$trees[[1]]$cover),
                 info = name)
  }
})

test_that("the native router counts covers as routing in R does, missing values and level sets included", {
  set.seed(41)
  cases <- expand.grid(weighted = c(FALSE, TRUE), nan = c(FALSE, TRUE), leaves = c(1L, 5L, 40L),
                       sets = c(FALSE, TRUE))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    p <- 4L
    # Level-set splits on features 0 and 2, whose values are then category
    # codes, fractions, negative or beyond the sets' codes.
    set_features <- if (cs$sets) c(0L, 2L)
    trees <- lapply(1:3, function(i) random_engine_tree(p, cs$leaves, set_features = set_features))
    x <- random_engine_x(200, p)
    for (j in set_features + 1L) {
      x[, j] <- ifelse(is.na(x[, j]), NA, sample(c(-1, -0.5, 0:6, 2.5, 1e10), 200, replace = TRUE))
    }
    if (!cs$nan) x[is.na(x)] <- 0.3
    # NaN as well as NA goes to the side default_left names.
    if (cs$nan) x[sample(length(x), 30)] <- NaN
    w <- if (cs$weighted) lapply(trees, function(tr) as.double(rpois(200, 1))) else NULL
    got <- .Call(mivra:::`_mivra_forest_covers`, x, trees, w)
    want <- lapply(seq_along(trees), function(t) {
      visits <- attr(route_general(trees[[t]], x, "le", count = TRUE, weights = w[[t]]),
                     "visits")
      as.double(visits)
    })
    expect_identical(got, want, info = paste(names(cs), cs, collapse = " "))
  }
  # A malformed tree is refused rather than read out of bounds.
  bad <- random_engine_tree(3, 4)
  bad$children_right[1] <- 99L
  expect_error(.Call(mivra:::`_mivra_forest_covers`, random_engine_x(5, 3), list(bad), NULL),
               "children outside")
  bad <- random_engine_tree(3, 4)
  bad$feature[1] <- 3L
  expect_error(.Call(mivra:::`_mivra_forest_covers`, random_engine_x(5, 3), list(bad), NULL),
               "splits on feature 3")
})

test_that("forest adapters refuse missing values in train_x", {
  cases <- conversion_cases()
  for (name in intersect(c("ranger regression", "randomForest regression"), names(cases))) {
    cs <- cases[[name]]
    for (missing_value in c(NA, NaN)) {
      cs$train_x[3, 2] <- missing_value
      expect_error(convert_fit(cs), "`train_x` must not contain missing values", info = name)
    }
  }
})

test_that("a fit passed to a verb is converted once per call", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  skip_if_not_installed("gbm")
  d <- forest_data()
  # Every adapter counts its calls while the test runs.
  calls <- new.env()
  counting <- function(adapter) {
    force(adapter)
    function(...) {
      calls$n <- calls$n + 1L
      adapter(...)
    }
  }
  originals <- mget(c("ranger_model", "randomforest_model", "gbm_model"), envir = asNamespace("mivra"))
  withr::defer(for (name in names(originals)) {
    utils::assignInNamespace(name, originals[[name]], "mivra")
  })
  for (name in names(originals)) utils::assignInNamespace(name, counting(originals[[name]]), "mivra")
  rg <- ranger::ranger(x = d$x, y = d$y, num.trees = 3, seed = 1, num.threads = 1)
  set.seed(2)
  rf <- randomForest::randomForest(d$x, d$y, ntree = 3)
  set.seed(3)
  gb <- gbm::gbm(y ~ ., data = data.frame(d$x, y = d$y), distribution = "gaussian", n.trees = 3)
  verbs <- list(
    rsq = function(fit, ...) mivra_rsq(fit, d$x, d$y, ...),
    shap = function(fit, ...) mivra_shap(fit, d$x, ...),
    loss = function(fit, ...) mivra_loss(fit, d$x, d$y, ...))
  for (verb in names(verbs)) {
    for (fit in list(rg, rf)) {
      calls$n <- 0L
      verbs[[verb]](fit, train_x = d$x, threads = 1)
      expect_identical(calls$n, 1L, info = paste(verb, class(fit)[1]))
    }
    calls$n <- 0L
    verbs[[verb]](gb, threads = 1)
    expect_identical(calls$n, 1L, info = paste(verb, "gbm"))
  }
})
