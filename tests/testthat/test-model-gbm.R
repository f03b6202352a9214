# gbm fits read as general trees. The oracles work on gbm's own three-way
# trees (pretty.gbm.tree()): gbm's predict() for the outputs, and a
# brute-force Shapley value over subsets of features for TreeSHAP.

# Training data on a coarse grid (so that rows hit split points), with NA in
# `a` when `na` is TRUE.
gbm_data <- function(n, na, seed) {
  set.seed(seed)
  d <- data.frame(a = round(rnorm(n), 1), b = round(runif(n), 2), c = rnorm(n))
  if (na) d$a[sample(n, n %/% 8)] <- NA
  d$y <- ifelse(is.na(d$a), 1.5, d$a) + 3 * d$b - d$b * d$c + rnorm(n, sd = 0.2)
  d
}

# Two fits: NA in training (non-empty missing children) with subsampling, and
# non-integer case weights without NA (every missing child empty).
gbm_fits <- function() {
  d1 <- gbm_data(160, na = TRUE, seed = 1)
  set.seed(2)
  f1 <- gbm::gbm(y ~ a + b + c, data = d1, distribution = "gaussian", n.trees = 12,
                 interaction.depth = 3, shrinkage = 0.2, bag.fraction = 0.7, n.minobsinnode = 4)
  d2 <- gbm_data(120, na = FALSE, seed = 3)
  set.seed(4)
  f2 <- gbm::gbm(y ~ a + b + c, data = d2, weights = runif(120, 0.2, 2),
                 distribution = "gaussian", n.trees = 8, interaction.depth = 2, shrinkage = 0.3,
                 bag.fraction = 1, n.minobsinnode = 3)
  list(list(fit = f1, data = d1), list(fit = f2, data = d2))
}

# Rows to explain: training rows, rows set exactly at the split values of the
# trees (where x < split and x <= split part), and rows with NA and +-Inf.
gbm_rows <- function(fit, d, n_trees) {
  x <- d[, fit$var.names]
  splits <- do.call(rbind, lapply(seq_len(n_trees), function(k) {
    pt <- gbm::pretty.gbm.tree(fit, k)
    pt[pt$SplitVar >= 0, c("SplitVar", "SplitCodePred")]
  }))
  at <- x[(seq_len(nrow(splits)) - 1L) %% nrow(x) + 1L, ]
  for (r in seq_len(nrow(splits))) at[r, splits$SplitVar[r] + 1L] <- splits$SplitCodePred[r]
  odd <- x[1:6, ]
  odd$a <- c(NA, Inf, -Inf, NA, 0, NA)
  odd$b[4:6] <- c(NA, NA, Inf)
  out <- rbind(x, at, odd)
  rownames(out) <- NULL
  out
}

# v(S) of one gbm tree for one row: a feature in S sends the row gbm's way
# (NA to the missing child, left when x < split, else right); any other split
# weighs its three children by their training weights. gbm gives an empty
# missing child its parent's weight, so the missing weight is what the left
# and right children leave of the parent's.
gbm_value <- function(pt, xrow, known, node = 0L) {
  i <- node + 1L
  if (pt$SplitVar[i] < 0) return(pt$Prediction[i])
  f <- pt$SplitVar[i] + 1L
  kids <- c(pt$LeftNode[i], pt$RightNode[i], pt$MissingNode[i])
  if (f %in% known) {
    v <- xrow[[f]]
    nxt <- if (is.na(v)) kids[3] else if (v < pt$SplitCodePred[i]) kids[1] else kids[2]
    return(gbm_value(pt, xrow, known, nxt))
  }
  w <- pt$Weight[kids[1:2] + 1L]
  w <- c(w, pt$Weight[i] - sum(w))
  sum(w * vapply(kids, function(k) gbm_value(pt, xrow, known, k), 0)) / sum(w)
}

# Shapley values of one tree for one row over all p features, by enumeration.
gbm_shapley <- function(pt, xrow, p) {
  masks <- 0:(2^p - 1)
  sets <- lapply(masks, function(s) which(bitwAnd(s, 2^(seq_len(p) - 1)) > 0))
  v <- vapply(sets, function(s) gbm_value(pt, xrow, s), 0)
  phi <- numeric(p)
  for (j in seq_len(p)) {
    for (s in masks[bitwAnd(masks, 2^(j - 1)) == 0]) {
      k <- length(sets[[s + 1L]])
      phi[j] <- phi[j] + factorial(k) * factorial(p - k - 1) / factorial(p) *
        (v[s + 2^(j - 1) + 1L] - v[s + 1L])
    }
  }
  phi
}

test_that("the largest double below a number is exact", {
  cases <- list(
    list(1, 1 - 2^-53), list(-1, -(1 + 2^-52)), list(0.75, 0.75 - 2^-53),
    list(2^-1022, 2^-1022 - 2^-1074), list(-2^-1074, -2^-1073), list(0, -2^-1074),
    list(-0, -2^-1074), list(2^-1074, 0), list(Inf, .Machine$double.xmax),
    list(-.Machine$double.xmax, -Inf), list(3, 3 - 2^-51))
  for (k in cases) expect_identical(mivra:::double_below(k[[1]]), k[[2]], info = format(k[[1]]))
  # No double lies strictly between: the midpoint rounds to one of the ends.
  set.seed(5)
  t <- c(rnorm(200) * 10^sample(-300:300, 200, replace = TRUE), 2^(-5:5), -2^(-5:5))
  d <- mivra:::double_below(t)
  expect_true(all(d < t))
  mid <- d + (t - d) / 2
  expect_true(all(mid == d | mid == t))
  expect_error(mivra:::double_below(NA), "needs numbers")
})

test_that("gbm models predict as predict.gbm, NA and split points included", {
  skip_if_not_installed("gbm")
  for (case in gbm_fits()) {
    fit <- case$fit
    x <- gbm_rows(fit, case$data, fit$n.trees)
    for (n_trees in c(fit$n.trees, 3L)) {
      m <- gbm_model(fit, n_trees)
      want <- predict(fit, x, n.trees = n_trees)
      expect_equal(predict(m, x), want, tolerance = 1e-12)
      s <- mivra_shap(m, x)
      expect_equal(unname(rowSums(s)) + attr(s, "baseline"), want, tolerance = 1e-12)
    }
    expect_identical(gbm_model(fit)$feature_names, c("a", "b", "c"))
    expect_length(gbm_model(fit)$trees, fit$n.trees)
  }
})

test_that("gbm TreeSHAP equals the brute-force Shapley values of gbm's own trees", {
  skip_if_not_installed("gbm")
  for (case in gbm_fits()) {
    fit <- case$fit
    n_trees <- 4L
    x <- gbm_rows(fit, case$data, n_trees)
    x <- x[c(1:5, seq(nrow(x) - 25L, nrow(x))), ]
    pts <- lapply(seq_len(n_trees), function(k) gbm::pretty.gbm.tree(fit, k))
    want <- t(vapply(seq_len(nrow(x)), function(i) {
      Reduce(`+`, lapply(pts, function(pt) gbm_shapley(pt, x[i, ], 3L)))
    }, numeric(3)))
    got <- mivra_shap(fit, x, n.trees = n_trees)
    expect_equal(unname(unclass(got)), want, tolerance = 1e-10,
                 ignore_attr = c("baseline", "x", "feature_values"))
    base <- fit$initF + sum(vapply(pts, function(pt) gbm_value(pt, NULL, integer(0)), 0))
    expect_equal(attr(got, "baseline"), base, tolerance = 1e-12)
  }
})

test_that("gbm R-squared shares add up to the trees' reduction of the squared error", {
  skip_if_not_installed("gbm")
  case <- gbm_fits()[[1]]
  fit <- case$fit
  x <- case$data[, fit$var.names]
  y <- case$data$y
  cumulative <- predict(fit, x, n.trees = seq_len(fit$n.trees))
  tree_pred <- cumulative - cbind(fit$initF, cumulative[, -fit$n.trees])
  expectation <- vapply(seq_len(fit$n.trees), function(k) {
    gbm_value(gbm::pretty.gbm.tree(fit, k), NULL, integer(0))
  }, 0)
  res <- mivra_rsq(fit, x, y)
  expect_equal(sum(res$rsq), -loss_change_total(y, fit$initF, tree_pred, expectation) /
                 sum((y - mean(y))^2), tolerance = 1e-9)
  expect_equal(res$rsq, mivra_rsq(gbm_model(fit), x, y)$rsq)
  expect_equal(colSums(mivra_loss(fit, x, y, n.trees = 5)),
               mivra_rsq(fit, x, y, n.trees = 5)$loss_sum,
               tolerance = 1e-9)
  # Options pass on: a group of two features shares the same total.
  grouped <- mivra_rsq(fit, x, y, groups = list(ab = c("a", "b")), threads = 1)
  expect_setequal(names(grouped$rsq), c("ab", "c"))
  expect_equal(sum(grouped$rsq), sum(res$rsq), tolerance = 1e-9)
})

test_that("gbm adapters refuse what they cannot read", {
  skip_if_not_installed("gbm")
  d <- gbm_data(80, na = FALSE, seed = 6)
  set.seed(7)
  ok <- gbm::gbm(y ~ a + b + c, data = d, distribution = "gaussian", n.trees = 3,
                 n.minobsinnode = 3)
  d$yes <- d$y > 1
  bern <- gbm::gbm(yes ~ a + b, data = d, distribution = "bernoulli", n.trees = 3,
                   n.minobsinnode = 3)
  # bernoulli fits are read as binary classifiers (test-model-classifiers.R);
  # other distributions are refused.
  expect_identical(gbm_model(bern)$link, "logit")
  lap <- gbm::gbm(y ~ a + b, data = d, distribution = "laplace", n.trees = 3,
                  n.minobsinnode = 3)
  d$f <- factor(ifelse(d$b > 0.5, "hi", "lo"))
  fac <- gbm::gbm(y ~ f, data = d, distribution = "gaussian", n.trees = 3, n.minobsinnode = 3)
  none <- gbm::gbm(y ~ a + b + c, data = d, distribution = "gaussian", n.trees = 0)
  nan_x <- d[, c("a", "b", "c")]
  nan_x$a[2] <- NaN
  cases <- list(
    list(quote(gbm_model(list())), "must be a gbm fit"),
    list(quote(gbm_model(lap)), "distribution = \"gaussian\".*\"bernoulli\".*uses \"laplace\""),
    list(quote(gbm_model(fac)), "splits on the factor f"),
    list(quote(gbm_model(none)), "has no trees"),
    list(quote(gbm_model(ok, 0)), "`n.trees` must be one whole number in 1..3"),
    list(quote(gbm_model(ok, 4)), "`n.trees` must be one whole number in 1..3"),
    list(quote(gbm_model(ok, 1.5)), "`n.trees` must be"),
    list(quote(mivra_shap(ok, nan_x)), "NaN values that are not NA"),
    # the model keeps the rule: its verbs and predict() refuse NaN as the fit's do
    list(quote(mivra_shap(gbm_model(ok), nan_x)), "NaN values that are not NA"),
    list(quote(mivra_rsq(gbm_model(ok), nan_x, d$y)), "NaN values that are not NA"),
    list(quote(mivra_loss(gbm_model(ok, 2), as.matrix(nan_x), d$y, groups = list(ab = 1:2))),
         "NaN values that are not NA"),
    list(quote(predict(gbm_model(ok), nan_x)), "NaN values that are not NA"),
    list(quote(mivra_rsq(ok, nan_x[-2, ], d$y[-2], ntrees = 2)),
         "Unknown argument.*`ntrees`.*options for gbm fits are `n.trees`"))
  for (k in cases) expect_error(eval(k[[1]]), k[[2]], info = deparse(k[[1]]))
})
