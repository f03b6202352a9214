# The account of R-squared, the tidy data frames, the classes of the
# per-sample results, the plots and the shapviz method.

# Expected output of a node-table tree with no feature known: every split
# weighs its children by their covers.
tree_expectation <- function(tree) {
  cover <- if (is.null(tree$cover)) tree$n_node_samples else tree$cover
  walk <- function(v) {
    l <- tree$children_left[v + 1]
    if (l < 0) return(tree$value[v + 1])
    r <- tree$children_right[v + 1]
    (cover[l + 1] * walk(l) + cover[r + 1] * walk(r)) / (cover[l + 1] + cover[r + 1])
  }
  walk(0)
}

# The one-tree model of tree t of m (base score 0, scale 1).
single_tree_model <- function(m, t) {
  if (m$kind == "symmetric") {
    symmetric_trees_model(m$trees[t], m$n_features, feature_names = m$feature_names,
                          nan_right = m$nan_right)
  } else {
    general_trees_model(m$trees[t], m$n_features, feature_names = m$feature_names, rule = m$rule)
  }
}

# The part of R-squared no feature is responsible for: the offset of the
# model's expected output (base score and every tree's expectation, each
# computed on its own here) from mean(y).
unattributed_by_trees <- function(m, x, y) {
  sst <- sum((y - mean(y))^2)
  expected <- m$base_score
  for (t in seq_along(m$trees)) expected <- expected + m$scale[t] * tree_expectation(m$trees[[t]])
  -length(y) * (mean(y) - expected)^2 / sst
}

# A result whose standard errors are not known, for the plots' handling of
# them (every decomposition of at least two rows has them).
without_se <- function(r) {
  r$se[] <- NA_real_
  r
}

# Models of each kind, with base scores away from the mean of y.
account_cases <- function() {
  set.seed(31)
  p <- 4
  general <- general_trees_model(lapply(1:4, function(i) random_engine_tree(p, 6)), p,
                                 base_score = 5, scale = runif(4, 0.5, 1.5),
                                 feature_names = paste0("x", seq_len(p)))
  xg <- random_engine_x(120, p)
  yg <- 3 + predict(general, xg) - 5 + rnorm(120, sd = 0.7)
  sym_trees <- list(
    sym_tree(c(0, 2), c(0.1, -0.3), c(1.5, -2, 0.25, 3), c(10, 4, 7, 9)),
    sym_tree(c(1, 1, 0), c(0.5, 1.2, 0.7), c(-1, 0.5, 2, -0.75, 0.1, 1.1, -0.2, 0.6),
             c(3, 5, 2, 6, 4, 1, 8, 2)))
  empty_leaf <- sym_tree(c(2, 0), c(0.2, 0.4), c(0.8, -1.1, 2.5, 0.3), c(6, 0, 5, 3))
  xs <- cbind(v0 = round(runif(150, -1, 2), 1), v1 = runif(150, 0, 1.6), v2 = rnorm(150, 0, 0.5))
  xs[sample(length(xs), 30)] <- NA
  sym <- symmetric_trees_model(sym_trees, 3, base_score = -4, scale = 0.8,
                               feature_names = colnames(xs), nan_right = c(TRUE, FALSE, TRUE))
  sym_empty <- symmetric_trees_model(c(sym_trees, list(empty_leaf)), 3, base_score = 2,
                                     feature_names = colnames(xs))
  ys <- predict(sym, xs) + 3 + rnorm(150)
  list(general = list(model = general, x = xg, y = yg, groups = list(g = c("x1", "x3"))),
       symmetric = list(model = sym, x = xs, y = ys, groups = list(g = c("v0", "v2"))),
       symmetric_empty_leaf = list(model = sym_empty, x = xs, y = ys, groups = list(g = 1:2)))
}

test_that("the shares, the unattributed part and the model's R-squared add up", {
  for (kind in names(account_cases())) {
    d <- account_cases()[[kind]]
    r <- mivra_rsq(d$model, d$x, d$y)
    sst <- sum((d$y - mean(d$y))^2)
    expect_equal(r$model_rsq, 1 - sum((d$y - predict(d$model, d$x))^2) / sst,
                 tolerance = 1e-10, info = kind)
    unattributed <- unattributed_by_trees(d$model, d$x, d$y)
    expect_equal(r$unattributed, unattributed, tolerance = 1e-8, info = kind)
    # groups of features as players: other shares, the same account
    grouped <- mivra_rsq(d$model, d$x, d$y, groups = d$groups)
    expect_equal(grouped$model_rsq, r$model_rsq, tolerance = 1e-10, info = kind)
    expect_equal(grouped$unattributed, unattributed, tolerance = 1e-8, info = kind)
    # the base score is far from mean(y): its offset is a large negative part
    expect_lt(r$unattributed, -0.5, label = kind)
  }
})

test_that("an XGBoost model's R-squared is xgboost's own, and the account is printed", {
  m <- xgboost_model(fixture("xgb_na_model.json"))
  x <- read_fixture_matrix("xgb_na_x.csv")
  y <- read_fixture_matrix("xgb_na_y.csv")[, 1]
  xgb_pred <- read_fixture_matrix("xgb_na_pred.csv")[, 1]
  r <- mivra_rsq(m, x, y)
  expect_equal(r$model_rsq, 1 - sum((y - xgb_pred)^2) / sum((y - mean(y))^2), tolerance = 1e-6)
  expect_equal(r$unattributed, unattributed_by_trees(m, x, y), tolerance = 1e-8)
  out <- capture.output(print(r))
  expect_match(out[1], "Shapley decomposition of R-squared", fixed = TRUE)
  expect_match(out[2], "Rule:            trees in the order fitted, each centred", fixed = TRUE)
  expect_match(out[3], sprintf("Model R-squared: %s", format(r$model_rsq, digits = 4)), fixed = TRUE)
  expect_match(out[4], sprintf("Sum of shares:   %s", format(sum(r$rsq), digits = 4)), fixed = TRUE)
  expect_match(out[5], sprintf("Unattributed:    %s", format(r$unattributed, digits = 4)), fixed = TRUE)
  # what the columns se, lower and upper hold, then the table, largest share first
  expect_match(out[6], "se: standard error over rows (with any Monte Carlo error); lower, upper: share -/+ 1.96 se (95% interval)", fixed = TRUE)
  expect_match(out[7], "feature +share +se +lower +upper")
  expect_match(out[8], names(which.max(r$rsq)), fixed = TRUE)
  top <- as.data.frame(r)[which.max(r$rsq), ]
  expect_equal(r$rsq[[top$feature]] + c(-1, 1) * 1.96 * r$se[[top$feature]],
               c(top$lower, top$upper))
})

test_that("as.data.frame gives share, se and a 95% interval per feature in the model's order", {
  cases <- account_cases()
  for (kind in c("general", "symmetric_empty_leaf")) {
    d <- cases[[kind]]
    r <- mivra_rsq(d$model, d$x, d$y)
    tab <- as.data.frame(r)
    expect_identical(names(tab), c("feature", "share", "se", "lower", "upper"))
    expect_identical(tab$feature, d$model$feature_names)
    expect_identical(tab$share, unname(r$rsq))
    expect_identical(tab$se, unname(r$se))
    expect_equal(tab$lower, tab$share - 1.96 * tab$se)
    expect_equal(tab$upper, tab$share + 1.96 * tab$se)
  }
  # symmetric trees with an empty leaf have their per-row spread too: the
  # standard error over rows of mivra_loss()'s per-row shares
  d <- cases$symmetric_empty_leaf
  loss <- mivra_loss(d$model, d$x, d$y)
  n <- nrow(loss)
  se <- sqrt(apply(loss, 2, stats::var) * n) / sum((d$y - mean(d$y))^2)
  expect_equal(tab$se, unname(se), tolerance = 1e-10)
  expect_true(all(tab$se > 0))
  general <- as.data.frame(mivra_rsq(cases$general$model, cases$general$x, cases$general$y))
  expect_true(all(general$se > 0 & general$lower < general$share & general$share < general$upper))
})

test_that("`sd`, the former name of `se`, reads and writes it with a warning once per session", {
  d <- account_cases()$general
  r <- mivra_rsq(d$model, d$x, d$y)
  expect_true("se" %in% names(r))
  expect_false("sd" %in% names(r))
  expect_true(all(r$se > 0))
  # The warning comes once per session: the flag is cleared for the test and
  # put back as it was after.
  state <- mivra:::deprecation
  was <- state$sd_warned
  withr::defer(state$sd_warned <- was)
  state$sd_warned <- NULL
  expect_warning(old <- r$sd, "`sd` is deprecated; use `se`", class = "deprecatedWarning")
  expect_identical(old, r$se)
  expect_warning(expect_identical(r[["sd"]], r$se), NA)
  expect_warning(expect_identical(r$sd, r$se), NA)
  # Other fields are read as before, partial names included.
  expect_identical(r$model_rsq, unclass(r)$model_rsq)
  expect_identical(r$unattr, r$unattributed)
  # Writing through the old name writes `se` rather than adding a field.
  state$sd_warned <- NULL
  expect_warning(r$sd[] <- NA_real_, "deprecated")
  expect_true(all(is.na(r$se)))
  expect_false("sd" %in% names(r))
  r[["sd"]] <- old
  expect_identical(r$se, old)
  expect_s3_class(r, "mivra_rsq")
  expect_identical(as.data.frame(r)$se, unname(old))
})

test_that("TreeSHAP and loss matrices keep a class, stay numeric matrices and go long", {
  cases <- account_cases()
  for (kind in c("general", "symmetric")) {
    d <- cases[[kind]]
    m <- d$model
    feats <- m$feature_names
    # columns out of order and an extra one, given as a data frame
    xin <- as.data.frame(cbind(extra = 1, d$x[, rev(feats)]))
    s <- mivra_shap(m, xin)
    expect_s3_class(s, "mivra_shap")
    expect_true(is.matrix(s) && is.numeric(s))
    expect_identical(attr(s, "x"), d$x[, feats])
    pred <- predict(m, d$x)
    expect_equal(unname(rowSums(s)) + attr(s, "baseline"), pred, tolerance = 1e-10, info = kind)
    expect_identical(s[2:3, ], unclass(s)[2:3, ])
    expect_false(inherits(s[2:3, ], "mivra_shap"))
    expect_identical(colMeans(s), colMeans(unclass(s)))
    expect_identical(as.vector(2 * s - s), as.vector(unclass(s)))
    long <- as.data.frame(s)
    expect_identical(names(long), c("row", "feature", "value", "feature_value"))
    expect_identical(nrow(long), length(s))
    pick <- cbind(sample(nrow(s), 15, replace = TRUE), sample(ncol(s), 15, replace = TRUE))
    at <- match(paste(pick[, 1], feats[pick[, 2]]), paste(long$row, long$feature))
    expect_identical(long$value[at], unclass(s)[pick])
    expect_identical(long$feature_value[at], d$x[, feats][pick])

    loss <- mivra_loss(m, d$x, d$y)
    expect_s3_class(loss, "mivra_loss")
    expect_equal(colSums(loss), mivra_rsq(m, d$x, d$y)$loss_sum, tolerance = 1e-9, info = kind)
    long_loss <- as.data.frame(loss)
    expect_identical(names(long_loss), c("row", "feature", "value"))
    at <- match(paste(pick[, 1], feats[pick[, 2]]), paste(long_loss$row, long_loss$feature))
    expect_identical(long_loss$value[at], unclass(loss)[pick])

    shown <- capture.output(print(s))
    expect_match(shown[1], sprintf("TreeSHAP values: %d rows x %d features", nrow(s), ncol(s)))
    expect_match(shown[length(shown)], sprintf("... %d more rows", nrow(s) - 10), fixed = TRUE)
    expect_false(any(grepl("attr(", c(shown, capture.output(print(loss))), fixed = TRUE)))
  }
})

test_that("TreeSHAP values of feature groups go long without feature values", {
  d <- account_cases()$general
  s <- mivra_shap(d$model, d$x, groups = d$groups)
  expect_identical(colnames(s), c("g", "x2", "x4"))
  long <- as.data.frame(s)
  expect_identical(names(long), c("row", "feature", "value"))
  expect_identical(long$value[long$feature == "g"], unname(unclass(s)[, "g"]))
  expect_error(mivra:::shapviz.mivra_shap(s), "needs a column of feature values")
})

test_that("autoplot draws the top features, one bar for the rest, whiskers and the account", {
  skip_if_not_installed("ggplot2")
  set.seed(8)
  m <- random_engine_model(trees = 5, p = 7, leaves = 8, base_score = 1)
  x <- random_engine_x(200, 7)
  y <- predict(m, x) + rnorm(200, sd = 0.3)
  r <- mivra_rsq(m, x, y)
  g <- ggplot2::autoplot(r, top = 4)
  expect_s3_class(g, "ggplot")
  geoms <- vapply(g$layers, function(l) class(l$geom)[1], "")
  expect_true(all(c("GeomCol", "GeomErrorbar") %in% geoms))
  bars <- g$data
  by_size <- names(sort(abs(r$rsq), decreasing = TRUE))
  other <- bars$kind == "other"
  expect_identical(sum(other), 1L)
  expect_match(as.character(bars$feature[other]), "other features (3)", fixed = TRUE)
  expect_equal(bars$share[other], sum(r$rsq[by_size[5:7]]))
  expect_setequal(as.character(bars$feature[!other]), by_size[1:4])
  expect_equal(bars$share[!other], unname(r$rsq[as.character(bars$feature[!other])]))
  expect_false(is.unsorted(bars$share[!other]))
  expect_equal(bars$upper[!other] - bars$share[!other], 1.96 * unname(r$se[as.character(bars$feature[!other])]))
  expect_match(g$labels$title, "R-squared")
  expect_match(g$labels$subtitle, sprintf("model R-squared %.4f", r$model_rsq), fixed = TRUE)
  expect_match(g$labels$subtitle, sprintf("unattributed %.4f", r$unattributed), fixed = TRUE)
  expect_match(g$labels$caption, "1.96 standard errors", fixed = TRUE)
  expect_s3_class(ggplot2::ggplot_build(g), "ggplot_built")
  # every feature shown: no bar for the rest
  expect_false(any(ggplot2::autoplot(r, top = 7)$data$kind == "other"))
  # no standard errors: no whiskers, and the caption says so
  g0 <- ggplot2::autoplot(without_se(r), top = 2)
  expect_false("GeomErrorbar" %in% vapply(g0$layers, function(l) class(l$geom)[1], ""))
  expect_match(g0$labels$caption, "not available")
  expect_error(ggplot2::autoplot(r, top = 0), "`top` must be one whole number")
  expect_error(ggplot2::autoplot(r, 3, 4), "Unknown argument")
})

test_that("the base plot draws bars, the account and a legend on any device", {
  set.seed(8)
  m <- random_engine_model(trees = 3, p = 5, leaves = 6)
  x <- random_engine_x(80, 5)
  y <- predict(m, x) + rnorm(80)
  r <- mivra_rsq(m, x, y)
  r_no_se <- without_se(r)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(r, top = 2))
  expect_no_error(plot(r))
  expect_no_error(plot(r_no_se, top = 1, main = "no spread"))
  # the same bars as the ggplot2 version
  bars <- mivra:::rsq_bars(r, 2)
  expect_equal(bars$share[bars$kind == "other"], sum(r$rsq[order(abs(r$rsq))][1:3]))
})

test_that("TreeSHAP results go to shapviz with their features and baseline", {
  d <- account_cases()$general
  s <- mivra_shap(d$model, d$x)
  skip_if_not_installed("shapviz")
  sv <- shapviz::shapviz(s)
  expect_s3_class(sv, "shapviz")
  expect_identical(colnames(shapviz::get_shap_values(sv)), colnames(s))
  expect_equal(unname(shapviz::get_shap_values(sv)), unname(unclass(s)[, , drop = FALSE]))
  expect_equal(as.matrix(shapviz::get_feature_values(sv)), d$x, ignore_attr = TRUE)
  expect_identical(shapviz::get_baseline(sv), attr(s, "baseline"))
})
