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
  for (type in c(names(lgb_types), "cat")) {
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
    list(with(objective = "poisson"), "objective 'poisson' is not supported.*Supported are .*and binary classification \\('binary'\\)"),
    list(with(objective = "gamma"), "objective 'gamma' is not supported"),
    list(with(objective = "tweedie tweedie_variance_power:1.5"), "objective 'tweedie'"),
    list(with(objective = "cross_entropy"), "objective 'cross_entropy' is not supported"),
    list(with(objective = "lambdarank"), "objective 'lambdarank' is not supported"),
    list(with(objective = "multiclass num_class:3", num_class = 3L, num_tree_per_iteration = 1L),
         "multiclass model needs num_class of at least 2 and as many trees per iteration"),
    list(with(num_tree_per_iteration = 3L),
         "LightGBM models of 3 trees per iteration .*'multiclass' or 'multiclassova' only"),
    list(with(objective = "binary sigmoid:0"), "'binary sigmoid:0' does not name one positive sigmoid"),
    list(with(objective = "binary sigmoid:x"), "'binary sigmoid:x' does not name one positive sigmoid"),
    list(with(objective = "regression sqrt"), "reg_sqrt = TRUE are not supported"),
    list(dump[names(dump) != "objective"], "names no objective"),
    list(root(2, decision_type = "!="), "^Tree 2: node 0 has unknown decision_type '!='"),
    list(root(2, decision_type = "=="), "^Tree 2: categorical split node 0 has threshold '0.58.*'; it must list"),
    list(root(2, decision_type = "==", threshold = "1||-2"), "threshold '1\\|\\|-2'"),
    list(root(2, decision_type = "==", threshold = "1||a"), "threshold '1\\|\\|a'"),
    list(root(2, decision_type = "==", threshold = "1||2"),
         "feature [0-9]+ is split both by categories and at thresholds"),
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
  # Categorical splits, on rows with categories never seen, fractions,
  # negative values and values beyond the ints.
  categories <- cbind(x, k = sample(c(0, 1, 3, 4, 5, 8), 200, replace = TRUE))
  grouped <- utils::modifyList(base, list(min_data_per_group = 5L, cat_smooth = 1))
  booster <- lightgbm::lgb.train(
    grouped, lightgbm::lgb.Dataset(categories, label = y + 3 * categories[, 4] %% 2,
                                   categorical_feature = 4L, params = grouped),
    nrounds = 3L)
  hostile <- categories[rep(1:2, length.out = 12), ]
  hostile[, "k"] <- c(2, 6, 100, 1.5, 4.99, -0.5, -0.99, -1, -7, NA, 3e9, -0)
  rows <- rbind(categories, hostile)
  expect_lt(max(abs(predict(lightgbm_model(booster), rows) - predict(booster, rows, type = "raw"))),
            1e-12)
  contrib <- predict(booster, rows, type = "contrib")
  expect_lt(max(abs(mivra_shap(booster, rows) - contrib[, 1:4])), 1e-9)
})

test_that("a live binary booster gives LightGBM's margins, probabilities and contributions", {
  skip_if_not_installed("lightgbm")
  set.seed(6)
  x <- matrix(round(rnorm(900), 2), 300, 3, dimnames = list(NULL, c("u", "v", "w")))
  x[sample(length(x), 60)] <- NA
  y <- as.numeric(runif(300) < plogis(2 * x[, 1] - x[, 2] * (x[, 3] %in% NA)))
  y[is.na(y)] <- 0
  base <- list(objective = "binary", num_leaves = 5L, learning_rate = 0.3, min_data_in_leaf = 10L,
               num_threads = 1L, verbose = -1L, deterministic = TRUE)
  forest <- utils::modifyList(base, list(boosting = "rf", bagging_fraction = 0.7,
                                         bagging_freq = 1L, feature_fraction = 0.9))
  for (params in list(base, utils::modifyList(base, list(sigmoid = 0.5)), forest)) {
    booster <- lightgbm::lgb.train(params, lightgbm::lgb.Dataset(x, label = y, params = params),
                                   nrounds = 6L)
    model <- lightgbm_model(booster)
    sigmoid <- if (is.null(params$sigmoid)) 1 else params$sigmoid
    raw <- predict(booster, x, type = "raw")
    contrib <- predict(booster, x, type = "contrib")
    expect_true(mivra:::is_logit(model))
    expect_identical(model$averaging, identical(params$boosting, "rf"))
    # LightGBM (4.x) gives as the raw score of an averaged forest, and as its
    # contributions, the sum of its trees; its probability is the logistic
    # function of their mean.
    if (model$averaging) {
      raw <- raw / 6
      contrib <- contrib / 6
    }
    expect_equal(rowSums(contrib), raw, tolerance = 1e-12)
    # The margin is sigmoid times that score, and its logistic function
    # LightGBM's probability.
    expect_lt(max(abs(predict(model, x, type = "link") - sigmoid * raw)), 1e-12)
    expect_lt(max(abs(predict(model, x) - predict(booster, x))), 1e-12)
    s <- mivra_shap(booster, x)
    expect_lt(max(abs(s - sigmoid * contrib[, 1:3])), 1e-9)
    expect_equal(attr(s, "baseline"), sigmoid * contrib[1, 4], tolerance = 1e-12)
    res <- mivra_rsq(booster, x, y, trees = "sequential")
    ll <- -mean(y * log(predict(booster, x)) + (1 - y) * log(1 - predict(booster, x)))
    expect_equal(res$model_rsq, 1 - ll * 300 / res$SST, tolerance = 1e-9)
  }
})

test_that("categorical splits route every value as LightGBM does", {
  fx <- lgb_fixture("cat")
  nodes <- lgb_split_nodes(fx$dump)
  sets <- lapply(Filter(function(node) node$decision_type == "==", nodes), lgb_categories)
  # The fixture has lists of several categories, of one category (the
  # feature of three categories), and categories beyond one 32-bit word.
  expect_true(any(lengths(sets) > 1L) && any(lengths(sets) == 1L) && max(unlist(sets)) > 31)
  # Its rows hold categories never seen, fractions, negative values (also
  # between -1 and 0), values beyond the ints and missing values.
  k <- fx$x[, "k"]
  expect_true(all(c(3, 6, 8) %in% k) && any(k != floor(k), na.rm = TRUE) && anyNA(k) &&
                any(k > -1 & k < 0, na.rm = TRUE) && any(k <= -1, na.rm = TRUE) &&
                any(k > 2^31, na.rm = TRUE))
  m <- lightgbm_model(fx$path)
  # The record marks the categorical features, whose values LightGBM cuts
  # toward zero.
  expect_identical(m$trunc_categories, c(FALSE, TRUE, TRUE, TRUE, FALSE))
  expect_lt(max(abs(predict(m, fx$x) - fx$pred)), 1e-12)
  s <- mivra_shap(m, fx$x)
  expect_lt(max(abs(s - fx$contrib)), 1e-9)
  expect_equal(attr(s, "baseline"), fx$bias[1], tolerance = 1e-12)
  bad <- m
  bad$trunc_categories <- c(TRUE, NA)
  expect_error(mivra:::validate_mivra_model(bad),
               "`trunc_categories` must be NULL or hold one TRUE or FALSE per feature \\(5\\)")
  # Read as the level-set splits read a fraction (cut down), the rows with
  # values between -1 and 0 go another way, and only they.
  plain <- m
  plain$trunc_categories <- NULL
  off <- abs(predict(plain, fx$x) - fx$pred) > 1e-9
  expect_true(any(off))
  expect_true(all(apply(fx$x[off, c("k", "g", "h"), drop = FALSE] > -1 &
                          fx$x[off, c("k", "g", "h"), drop = FALSE] < 0, 1, any, na.rm = TRUE)))
  # Parsed by jsonlite's defaults (data frames of trees), the thresholds of
  # numerical splits become text alongside the category lists, rounded to 15
  # digits: refused. Without simplification they are read as from the text.
  text <- paste(readLines(fx$path, warn = FALSE), collapse = "\n")
  expect_error(lightgbm_model(jsonlite::fromJSON(text)),
               "^Tree 1: split node 1 has its threshold as text \\('-0.225'\\).*simplifyVector = FALSE")
  expect_identical(lightgbm_model(jsonlite::fromJSON(text, simplifyVector = FALSE))$trees, m$trees)
})

test_that("LightGBM shares equal brute force over the subsets of each tree's features", {
  # The first trees of the categorical and binary fixtures, enumerated on
  # the dump with LightGBM's own decisions.
  square <- function(y, z) (y - z)^2
  log_loss <- function(y, z) -(y * log(plogis(z)) + (1 - y) * log(plogis(-z)))
  for (case in list(list(type = "cat", loss = square, trees = 4L),
                    list(type = "binary", loss = log_loss, trees = 4L))) {
    fx <- lgb_fixture(case$type)
    dump <- fx$dump
    dump$tree_info <- dump$tree_info[seq_len(case$trees)]
    m <- lightgbm_model(dump)
    ref <- lgb_brute_loss(dump, fx$x, fx$y, case$loss)
    loss <- mivra_loss(m, fx$x, fx$y)
    expect_lt(max(abs(unclass(unname(loss))[, seq_len(ncol(fx$x))] - ref)), 1e-10)
    expect_gt(max(abs(ref)), 1e-3)
    res <- mivra_rsq(m, fx$x, fx$y)
    expect_equal(unname(res$rsq), -colSums(ref) / res$SST, tolerance = 1e-9)
  }
})

test_that("a LightGBM binary booster is a logit model on LightGBM's raw score", {
  fx <- lgb_fixture("binary")
  expect_true(anyNA(fx$x) && all(fx$y %in% 0:1))
  m <- lightgbm_model(fx$path)
  expect_identical(m$link, "logit")
  expect_false(m$averaging)
  expect_lt(max(abs(predict(m, fx$x, type = "link") - fx$pred)), 1e-12)
  expect_equal(predict(m, fx$x), plogis(fx$pred), tolerance = 1e-12)
  s <- mivra_shap(m, fx$x)
  expect_lt(max(abs(s - fx$contrib)), 1e-9)
  expect_equal(attr(s, "baseline"), fx$bias[1], tolerance = 1e-12)
  res <- mivra_rsq(m, fx$x, fx$y)
  expect_identical(res$loss, "log-loss")
  ll <- sum(-(fx$y * log(plogis(fx$pred)) + (1 - fx$y) * log(plogis(-fx$pred))))
  expect_equal(res$model_rsq, 1 - ll / res$SST, tolerance = 1e-12)
  # Another sigmoid scales the margin: LightGBM's probability is the
  # logistic function of sigmoid times the raw score.
  dump <- fx$dump
  dump$objective <- "binary sigmoid:2.5"
  scaled <- lightgbm_model(dump)
  expect_lt(max(abs(predict(scaled, fx$x, type = "link") - 2.5 * fx$pred)), 1e-12)
  expect_lt(max(abs(mivra_shap(scaled, fx$x) - 2.5 * fx$contrib)), 1e-9)
  dump$objective <- "binary"
  expect_identical(lightgbm_model(dump)$scale, m$scale)
  # A random forest averages the trees' margins.
  dump$average_output <- TRUE
  forest <- lightgbm_model(dump)
  expect_true(forest$averaging && mivra:::is_logit(forest))
  expect_equal(predict(forest, fx$x, type = "link"), fx$pred / length(m$trees), tolerance = 1e-12)
})
