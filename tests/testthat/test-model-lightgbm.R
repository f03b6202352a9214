skip_if_not_installed("jsonlite")

# One fixture per missing type LightGBM gives its splits ("None", "NaN",
# "Zero"); the "nan" model was trained on unnamed columns (Column_0, ...).
lgb_types <- c(none = "None", nan = "NaN", zero = "Zero")

split_missing_types <- function(dump) {
  types <- character()
  walk <- function(node) {
    if (is.null(node$split_feature)) return()
    types <<- c(types, node$missing_type)
    walk(node$left_child)
    walk(node$right_child)
  }
  for (tree in dump$tree_info) walk(tree$tree_structure)
  unique(types)
}

test_that("LightGBM dumps reproduce LightGBM's predictions and TreeSHAP values", {
  for (type in names(lgb_types)) {
    fx <- lgb_fixture(type)
    expect_identical(split_missing_types(fx$dump), lgb_types[[type]])
    # Rows reach the cases the missing types treat apart: missing and zero
    # values.
    expect_true(anyNA(fx$x) && any(fx$x == 0, na.rm = TRUE))
    m <- lightgbm_model(fx$path)
    by_position <- type == "nan"
    s <- mivra_shap(m, fx$x, by_position = by_position)
    expect_lt(max(abs(s - fx$contrib)), 1e-9)
    expect_equal(attr(s, "baseline"), fx$bias[1], tolerance = 1e-12)
    expect_equal(predict(m, fx$x, by_position = by_position), fx$pred, tolerance = 1e-12)
  }
})

test_that("each missing type routes missing and zero values as LightGBM does", {
  # Read as if missing values always took the dump's default direction, the
  # "None" model predicts otherwise than LightGBM on these rows.
  as_nan_type <- function(node) {
    if (is.null(node$split_feature)) return(node)
    node$missing_type <- "NaN"
    node$left_child <- as_nan_type(node$left_child)
    node$right_child <- as_nan_type(node$right_child)
    node
  }
  fx <- lgb_fixture("none")
  naive <- fx$dump
  for (t in seq_along(naive$tree_info)) {
    naive$tree_info[[t]]$tree_structure <- as_nan_type(naive$tree_info[[t]]$tree_structure)
  }
  off <- abs(predict(lightgbm_model(naive), fx$x) - fx$pred)
  expect_gt(max(off), 1e-6)
})

test_that("LightGBM R-squared shares add up to the per-tree change in squared error", {
  for (type in names(lgb_types)) {
    fx <- lgb_fixture(type)
    trees <- lapply(fx$dump$tree_info, `[[`, "tree_structure")
    # Per-tree outputs by LightGBM's own decision rule, checked against its
    # predictions; expectations weighted by its counts.
    tree_pred <- sapply(trees, function(tree) {
      apply(fx$x, 1, function(row) lgb_tree_output(tree, row))
    })
    expect_equal(rowSums(tree_pred), fx$pred, tolerance = 1e-12)
    expectation <- vapply(trees, lgb_tree_expectation, 0)
    expect_equal(sum(expectation), fx$bias[1], tolerance = 1e-12)
    m <- lightgbm_model(fx$path)
    by_position <- type == "nan"
    res <- mivra_rsq(m, fx$x, fx$y, by_position = by_position)
    sst <- sum((fx$y - mean(fx$y))^2)
    expect_equal(sum(res$rsq), -loss_change_total(fx$y, 0, tree_pred, expectation) / sst,
                 tolerance = 1e-9)
    loss <- mivra_loss(m, fx$x, fx$y, by_position = by_position)
    expect_equal(colSums(loss), res$loss_sum, tolerance = 1e-10)
    expect_true(all(is.finite(res$rsq)) && any(res$rsq > 0))
  }
})

test_that("a LightGBM dump is read alike as a path, text, raw vector and parsed list", {
  fx <- lgb_fixture("none")
  text <- paste(readLines(fx$path, warn = FALSE), collapse = "\n")
  a <- lightgbm_model(fx$path)
  expect_identical(a$feature_names, colnames(fx$x))
  for (form in list(text, charToRaw(text), fx$dump, jsonlite::fromJSON(text))) {
    b <- lightgbm_model(form)
    expect_identical(b$trees, a$trees)
    expect_identical(b$feature_names, a$feature_names)
  }
  # jsonlite's default parse turns the trees into data frames.
  expect_true(is.data.frame(jsonlite::fromJSON(text)$tree_info))
  # Unnamed columns (Column_0, ...): a named x needs by_position = TRUE.
  fx <- lgb_fixture("nan")
  m <- lightgbm_model(fx$path)
  expect_false(m$named_features)
  named <- fx$x
  colnames(named) <- letters[seq_len(ncol(named))]
  expect_error(mivra_shap(m, named), "pass `by_position = TRUE`")
  expect_equal(unname(mivra_shap(m, unname(fx$x))), unname(mivra_shap(m, named, by_position = TRUE)))
})

test_that("regression objectives without a link are accepted with the same trees", {
  fx <- lgb_fixture("none")
  base <- lightgbm_model(fx$dump)
  for (objective in c("regression_l1", "huber alpha:0.9", "fair fair_c:1", "quantile alpha:0.5",
                      "mape")) {
    expect_identical(lightgbm_model(utils::modifyList(fx$dump, list(objective = objective)))$trees,
                     base$trees)
  }
})

test_that("LightGBM models the trees cannot express are refused by name", {
  fx <- lgb_fixture("none")
  dump <- fx$dump
  root <- function(t, ...) {
    d <- dump
    d$tree_info[[t]]$tree_structure <- utils::modifyList(d$tree_info[[t]]$tree_structure, list(...))
    d
  }
  drop_counts <- dump
  drop_counts$tree_info[[2]]$tree_structure$left_child["leaf_count"] <- list(NULL)
  drop_counts$tree_info[[2]]$tree_structure$left_child["internal_count"] <- list(NULL)
  linear_leaf <- dump
  # A linear leaf without features, as LightGBM writes them where no
  # feature helps.
  leaf <- list(leaf_index = 0L, leaf_value = 0.1, leaf_count = 5L, leaf_const = 0.2,
               leaf_features = list(), leaf_coeff = list())
  linear_leaf$tree_info[[4]]$tree_structure$right_child <- leaf
  linear_leaf$tree_info[[4]]$tree_structure$internal_count <-
    lgb_count(linear_leaf$tree_info[[4]]$tree_structure$left_child) + 5L
  with <- function(...) utils::modifyList(dump, list(...))
  # Thresholds on both sides of 0 for the "Zero" cases.
  zero_left_gap <- root(1, missing_type = "Zero", default_left = TRUE, threshold = -0.5)
  zero_right_gap <- root(1, missing_type = "Zero", default_left = FALSE, threshold = 0.5)
  cases <- list(
    list(with(objective = "binary sigmoid:1"), "objective 'binary' is not supported"),
    list(with(objective = "poisson"), "objective 'poisson' is not supported"),
    list(with(objective = "gamma"), "objective 'gamma' is not supported"),
    list(with(objective = "tweedie tweedie_variance_power:1.5"), "objective 'tweedie'"),
    list(with(objective = "cross_entropy"), "objective 'cross_entropy' is not supported"),
    list(with(objective = "lambdarank"), "objective 'lambdarank' is not supported"),
    list(with(objective = "multiclass num_class:3", num_class = 3L, num_tree_per_iteration = 3L),
         "objective 'multiclass' is not supported"),
    list(with(num_tree_per_iteration = 3L), "Multiclass LightGBM models \\(3 trees per"),
    list(with(objective = "regression sqrt"), "reg_sqrt = TRUE are not supported"),
    list(dump[names(dump) != "objective"], "names no objective"),
    list(root(2, decision_type = "=="), "^Tree 2: node 0 is a categorical split"),
    list(with(linear_tree = TRUE), "LightGBM linear trees .* are not supported"),
    list(local({d <- dump; d$tree_info[[3]]$is_linear <- TRUE; d}),
         "^Tree 3: LightGBM linear trees"),
    list(linear_leaf, "^Tree 4: LightGBM linear trees"),
    list(zero_left_gap, "^Tree 1: split node 0 has missing type 'Zero'.*sends zero and missing values left"),
    list(zero_right_gap, "^Tree 1: split node 0 has missing type 'Zero'.*zero_as_missing = FALSE"),
    list(root(1, missing_type = "Other"), "^Tree 1: split node 0 has unknown missing type 'Other'"),
    list(drop_counts, "^Tree 2: LightGBM nodes lack internal_count / leaf_count"),
    list("tree\nversion=v4\nnum_class=1\n", "LightGBM model text files .* are not supported"))
  for (case in cases) expect_error(lightgbm_model(case[[1]]), case[[2]])
  # The refused "Zero" splits differ from accepted ones only in the side of
  # their default direction.
  expect_s3_class(lightgbm_model(root(1, missing_type = "Zero", default_left = FALSE,
                                      threshold = -0.5)), "mivra_model")
  expect_s3_class(lightgbm_model(root(1, missing_type = "Zero", default_left = TRUE,
                                      threshold = 0.5)), "mivra_model")
})

test_that("a 'Zero' split reads zero and missing values on the default side", {
  zero <- readBin(writeBin(1e-35, raw(), size = 4L), "double", size = 4L)
  below <- -zero - 2^(floor(log2(zero)) - 52)
  leaf <- function(v) list(leaf_value = v, leaf_count = 10L)
  one_split <- function(threshold, default_left) {
    list(objective = "regression", max_feature_idx = 0L, feature_names = list("v"),
         tree_info = list(list(tree_structure = list(
           split_feature = 0L, threshold = threshold, decision_type = "<=",
           default_left = default_left, missing_type = "Zero", internal_count = 20L,
           left_child = leaf(-1), right_child = leaf(1)))))
  }
  values <- c(-1, -2 * zero, below, -zero, -zero / 2, 0, zero / 2, zero, 2 * zero, 0.7, 1, NA)
  # Thresholds at, inside and next to the zero band, where LightGBM puts
  # its bins' bounds, on both sides.
  for (threshold in c(-0.5, -zero, 0, zero, 0.5)) {
    for (default_left in c(TRUE, FALSE)) {
      d <- one_split(threshold, default_left)
      node <- d$tree_info[[1]]$tree_structure
      want <- vapply(values, function(v) lgb_tree_output(node, v), 0)
      m <- tryCatch(lightgbm_model(d), error = function(e) NULL)
      expressible <- if (default_left) threshold >= -zero else threshold <= zero
      expect_identical(!is.null(m), expressible)
      if (!is.null(m)) {
        expect_identical(predict(m, matrix(values, dimnames = list(NULL, "v"))), want)
      }
    }
  }
  # A split that sends 0 right of 0.5 cannot be read alone, but below a split
  # that sends 0 and missing values the other way, no 0 reaches it.
  for (default_left in c(TRUE, FALSE)) {
    d <- one_split(0.5, TRUE)
    inner <- list(split_feature = 0L, threshold = 0.5, decision_type = "<=",
                  default_left = default_left, missing_type = "Zero", internal_count = 10L,
                  left_child = leaf(2), right_child = leaf(3))
    d$tree_info[[1]]$tree_structure$right_child <- inner
    m <- lightgbm_model(d)
    node <- d$tree_info[[1]]$tree_structure
    want <- vapply(values, function(v) lgb_tree_output(node, v), 0)
    expect_identical(predict(m, matrix(values, dimnames = list(NULL, "v"))), want)
  }
  d$tree_info[[1]]$tree_structure$default_left <- FALSE
  expect_error(lightgbm_model(d), "^Tree 1: split node 0 has missing type 'Zero'")
})

test_that("a live lgb.Booster gives LightGBM's contributions", {
  skip_if_not_installed("lightgbm")
  set.seed(5)
  x <- matrix(round(rnorm(600), 2), 200, 3, dimnames = list(NULL, c("u", "v", "w")))
  x[sample(length(x), 60)] <- NA
  y <- rowSums(x * rep(c(1, -2, 0.5), each = 200), na.rm = TRUE) + rnorm(200, sd = 0.1)
  base <- list(objective = "regression", num_leaves = 5L, learning_rate = 0.3,
               min_data_in_leaf = 10L, num_threads = 1L, verbose = -1L, deterministic = TRUE)
  forest <- utils::modifyList(base, list(boosting = "rf", bagging_fraction = 0.7,
                                         bagging_freq = 1L, feature_fraction = 0.9))
  for (params in list(base, forest)) {
    booster <- lightgbm::lgb.train(params, lightgbm::lgb.Dataset(x, label = y, params = params),
                                   nrounds = 8L)
    contrib <- predict(booster, x, type = "contrib")
    pred <- predict(booster, x)
    # LightGBM (4.x) adds up the contributions of the trees of an averaged
    # forest without dividing them by the number of trees, so that they do
    # not add up to its predictions; they are compared divided.
    if (!isTRUE(all.equal(rowSums(contrib), pred))) contrib <- contrib / 8
    expect_equal(rowSums(contrib), pred, tolerance = 1e-12)
    s <- mivra_shap(booster, x)
    expect_identical(colnames(s), colnames(x))
    expect_lt(max(abs(s - contrib[, 1:3])), 1e-9)
    expect_equal(attr(s, "baseline"), contrib[1, 4], tolerance = 1e-12)
    expect_equal(predict(lightgbm_model(booster), x), pred, tolerance = 1e-12)
    res <- mivra_rsq(booster, x, y)
    expect_equal(colSums(mivra_loss(booster, x, y)), res$loss_sum, tolerance = 1e-10)
  }
  linear <- utils::modifyList(base, list(linear_tree = TRUE))
  booster <- lightgbm::lgb.train(linear, lightgbm::lgb.Dataset(x, label = y, params = linear),
                                 nrounds = 3L)
  expect_error(mivra_shap(booster, x), "LightGBM linear trees .* are not supported")
  categories <- cbind(x, k = sample(0:5, 200, replace = TRUE))
  grouped <- utils::modifyList(base, list(min_data_per_group = 5L, cat_smooth = 1))
  booster <- lightgbm::lgb.train(
    grouped, lightgbm::lgb.Dataset(categories, label = y + 3 * categories[, 4] %% 2,
                                   categorical_feature = 4L, params = grouped),
    nrounds = 3L)
  expect_error(lightgbm_model(booster), "is a categorical split \\(decision_type '=='\\)")
})
