skip_if_not_installed("jsonlite")

xgb_fixture <- function() {
  list(x = read_fixture_matrix("xgb_na_x.csv"),
       y = read_fixture_matrix("xgb_na_y.csv")[, 1],
       contribs = read_fixture_matrix("xgb_na_contribs.csv"),
       pred = read_fixture_matrix("xgb_na_pred.csv")[, 1],
       leaf = read_fixture_matrix("xgb_na_leaf.csv"),
       json = jsonlite::fromJSON(fixture("xgb_na_model.json"), simplifyDataFrame = FALSE))
}

test_that("TreeSHAP of an XGBoost model with missing values matches xgboost's pred_contribs", {
  fx <- xgb_fixture()
  expect_true(anyNA(fx$x))
  m <- xgboost_model(fixture("xgb_na_model.json"))
  s <- mivra_shap(m, fx$x)
  p <- ncol(fx$x)
  expect_identical(colnames(s), colnames(fx$x))
  expect_lt(max(abs(s - fx$contribs[, 1:p])), 1e-4 * max(1, max(abs(fx$contribs))))
  expect_equal(attr(s, "baseline"), unname(fx$contribs[1, p + 1]), tolerance = 1e-5)
  expect_equal(unname(rowSums(s)) + attr(s, "baseline"), fx$pred, tolerance = 1e-5)
  expect_equal(predict(m, fx$x), fx$pred, tolerance = 1e-6)
})

test_that("XGBoost R-squared shares add up to the per-tree change in squared error", {
  fx <- xgb_fixture()
  trees <- fx$json$learner$gradient_booster$model$trees
  # Per-tree outputs from xgboost's own leaf assignment; expectations from
  # the covers (sum_hessian), each split weighing its children by cover.
  tree_pred <- sapply(seq_along(trees), function(t) {
    unlist(trees[[t]]$split_conditions)[fx$leaf[, t] + 1]
  })
  expectation <- sapply(trees, function(tr) {
    cl <- unlist(tr$left_children); cr <- unlist(tr$right_children)
    cover <- unlist(tr$sum_hessian); val <- unlist(tr$split_conditions)
    walk <- function(v) {
      if (cl[v + 1] < 0) return(val[v + 1])
      l <- cl[v + 1] + 1; r <- cr[v + 1] + 1
      (cover[l] * walk(cl[v + 1]) + cover[r] * walk(cr[v + 1])) / (cover[l] + cover[r])
    }
    walk(0)
  })
  base <- as.numeric(gsub("[][]", "", fx$json$learner$learner_model_param$base_score))
  m <- xgboost_model(fixture("xgb_na_model.json"))
  res <- mivra_rsq(m, fx$x, fx$y)
  sst <- sum((fx$y - mean(fx$y))^2)
  expect_equal(res$SST, sst)
  expect_equal(sum(res$rsq), -loss_change_total(fx$y, base, tree_pred, expectation) / sst,
               tolerance = 1e-6)
  loss <- mivra_loss(m, fx$x, fx$y)
  expect_equal(colSums(loss), res$loss_sum, tolerance = 1e-12)
  n <- nrow(fx$x)
  expect_equal(unname(res$se), unname(sqrt(pmax(0, (colSums(loss^2) - colSums(loss)^2 / n) / (n - 1)) * n) / sst),
               tolerance = 1e-10)
  expect_true(all(is.finite(res$rsq)) && any(res$rsq > 0))
})

test_that("an XGBoost model is read alike from a path, a JSON string and a raw vector", {
  path <- fixture("xgb_na_model.json")
  text <- paste(readLines(path, warn = FALSE), collapse = "\n")
  a <- xgboost_model(path)
  expect_identical(xgboost_model(text)$trees, a$trees)
  expect_identical(xgboost_model(charToRaw(text))$trees, a$trees)
  expect_identical(mivra:::parse_base_score("[2.07E0]"), 2.07)
  expect_identical(mivra:::parse_base_score("5E-1"), 0.5)
})

test_that("bad XGBoost models and data give clear errors", {
  fx <- xgb_fixture()
  path <- fixture("xgb_na_model.json")
  text <- paste(readLines(path, warn = FALSE), collapse = "\n")
  m <- xgboost_model(path)
  expect_error(xgboost_model(sub("reg:squarederror", "reg:logistic", text, fixed = TRUE)),
               "objective 'reg:logistic' is not supported")
  expect_error(xgboost_model(sub('"name":"gbtree"', '"name":"dart"', text, fixed = TRUE)),
               "booster 'dart' is not supported")
  bad <- tempfile(fileext = ".json")
  writeLines(substr(text, 1, 500), bad)
  expect_error(xgboost_model(bad), "not valid JSON")
  expect_error(xgboost_model(tempfile()), "file not found")
  expect_error(mivra_shap(m, fx$x[, -1]), "lacks the model's feature column\\(s\\): f0")
  unnamed <- unname(fx$x)
  expect_error(mivra_shap(m, unnamed[, -1]), "has 9 columns but the model uses 10 features")
  expect_error(mivra_rsq(m, fx$x, fx$y[-1]), "`y` has 149 values but `x` has 150 rows")
  expect_error(mivra_rsq(m, fx$x, replace(fx$y, 3, NA)), "must not contain NA")
  expect_error(mivra_rsq(m, fx$x, rep(1, nrow(fx$x))), "zero variance")
  expect_error(mivra_shap(m, matrix("a", 2, 10)), "numeric matrix or data frame")
  # Columns found by name whatever their order.
  shuffled <- fx$x[, rev(colnames(fx$x))]
  expect_equal(mivra_shap(m, shuffled), mivra_shap(m, fx$x))
})

test_that("a UBJSON model reads as the JSON of the same booster, from a file or raw bytes", {
  # Each .ubj is its .json saved again as UBJSON (tools/make_xgb_ubjson_fixtures.py):
  # threshold splits, categorical splits with NaN thresholds, a binary:logistic model.
  for (name in c("xgb_tiny", "xgb_cat_model", "xgb_binary_model")) {
    ubj <- fixture(paste0(name, ".ubj"))
    json <- fixture(paste0(name, ".json"))
    expect_identical(mivra:::read_model_json(ubj, "XGBoost", ubjson = TRUE),
                     mivra:::read_model_json(json, "XGBoost"), info = name)
    from_json <- xgboost_model(json)
    expect_identical(xgboost_model(ubj), from_json, info = name)
    expect_identical(xgboost_model(readBin(ubj, "raw", file.size(ubj))), from_json, info = name)
  }
  x <- as.matrix(utils::read.csv(fixture("xgb_cat_rows.csv")))
  expect_identical(mivra_shap(xgboost_model(fixture("xgb_cat_model.ubj")), x, threads = 1),
                   mivra_shap(xgboost_model(fixture("xgb_cat_model.json")), x, threads = 1))
})

test_that("the UBJSON reader reads each kind of value as jsonlite reads its JSON text", {
  ubj <- function(...) as.raw(unlist(lapply(list(...), function(v) {
    if (is.character(v)) utf8ToInt(v) else v
  })))
  key <- function(k) c(0x55, nchar(k), utf8ToInt(k))
  # Unbounded containers with every scalar marker, a no-op and a null.
  doc <- ubj("{", key("i"), "i", 0xFE, key("U"), "U", 0xFE, key("I"), "I", 0xFF, 0x38,
             key("l"), "l", 0x00, 0x01, 0x00, 0x00, key("L"), "L", 0, 0, 0, 1, 0, 0, 0, 0,
             key("d"), "d", 0x3F, 0xC0, 0x00, 0x00, key("D"), "D", 0x40, 0x09, 0x21, 0xFB,
             0x54, 0x44, 0x2D, 0x18, key("s"), "S", 0x55, 3, "abc", key("c"), "C", "z",
             key("h"), "H", 0x55, 4, "1e-3", key("t"), "T", key("f"), "F", "N",
             key("z"), "Z", key("a"), "[", "i", 1, "Z", "i", 3, "]",
             key("b"), "[", "[", "]", "]", key("o"), "[", "#", 0x55, 2, "{", "}", "S", 0x55, 1, "x",
             key("n"), "[", "$", "i", "#", 0x55, 0, "}")
  text <- paste0('{"i":-2,"U":254,"I":-200,"l":65536,"L":4294967296,"d":1.5,',
                 '"D":3.141592653589793,"s":"abc","c":"z","h":1e-3,"t":true,"f":false,',
                 '"z":null,"a":[1,null,3],"b":[[]],"o":[{},"x"],"n":[]}')
  expect_identical(mivra:::read_ubjson(doc, "XGBoost"), mivra:::read_model_json(text, "XGBoost"))
})

test_that("malformed UBJSON is refused as a model error, never a crash or an R error", {
  ubj <- fixture("xgb_tiny.ubj")
  bytes <- readBin(ubj, "raw", file.size(ubj))
  model_error <- function(b) {
    err <- tryCatch({
      xgboost_model(b)
      NULL
    }, error = identity)
    # A change that leaves a readable model is fine; anything else is a
    # mivra_model_error, or a refusal of what the bytes came to say.
    is.null(err) || inherits(err, "mivra_model_error") || inherits(err, "mivra_unsupported_error")
  }
  # Every truncation is refused.
  for (k in c(1, 2, 10, 100, 500, length(bytes) - 1)) {
    expect_error(xgboost_model(bytes[seq_len(k)]), class = "mivra_model_error", info = k)
  }
  # Bytes changed one at a time at spread positions, to values that are
  # markers, huge lengths and ends of containers.
  set.seed(5)
  for (at in unique(round(seq(2, length(bytes), length.out = 60)))) {
    for (value in c(0x00, 0x7F, 0xFF, 0x5B, 0x7D, 0x4C)) {
      changed <- bytes
      changed[at] <- as.raw(value)
      expect_true(model_error(changed), info = sprintf("byte %d = %d", at, value))
    }
  }
  cases <- list(
    list(as.raw(c(0x7b, 0x55)), "ends in the middle of a value"),
    list(c(bytes, as.raw(0x5A)), "bytes follow the end of the model"),
    list(as.raw(c(0x7b, 0x55, 0x01, 0x61, 0x51)), "unknown type marker 'Q'"),
    list(as.raw(c(0x7b, 0x55, 0x01, 0x61, 0x5b, 0x23, 0x4c, 0x7f, rep(0xff, 7))),
         "length .* is impossible"),
    list(as.raw(c(0x7b, 0x55, 0x01, 0x61, rep(0x5b, 100))), "nest deeper than"),
    # Binary data that does not open as UBJSON does.
    list(as.raw(c(0x7b, 0x22, 0x00, 0x01, 0x7d)), "neither|not valid JSON or UBJSON"))
  for (case in cases) {
    expect_error(xgboost_model(case[[1]]), case[[2]], class = "mivra_model_error")
  }
})

test_that("identity-link objectives are read, log links and several quantiles refused", {
  rows <- utils::read.csv(fixture("xgb_objectives_rows.csv"))
  x <- as.matrix(rows[c("u", "v", "w")])
  # reg:absoluteerror and reg:pseudohubererror predict as xgboost does.
  for (case in list(c("xgb_l1_model.ubj", "l1"), c("xgb_huber_model.ubj", "huber"))) {
    m <- xgboost_model(fixture(case[1]))
    expect_identical(m$link, "identity")
    expect_equal(predict(m, x), rows[[case[2]]], tolerance = 1e-6, info = case[1])
  }
  text <- paste(readLines(fixture("xgb_tiny.json"), warn = FALSE), collapse = "")
  objective <- '{"name":"reg:squarederror","reg_loss_param":{"scale_pos_weight":"1"}}'
  with_objective <- function(o) sub(objective, o, text, fixed = TRUE)
  tiny <- xgboost_model(text)
  quantile <- '{"name":"reg:quantileerror","quantile_loss_param":{"quantile_alpha":"%s"}}'
  for (alpha in c("[0.5]", "0.5")) {
    expect_identical(xgboost_model(with_objective(sprintf(quantile, alpha)))$trees, tiny$trees)
  }
  refused <- list(
    list(sprintf(quantile, "[0.1, 0.9]"), "2 quantiles \\(0.1, 0.9\\) is not supported"),
    list('{"name":"count:poisson","poisson_regression_param":{"max_delta_step":"0.7"}}',
         "'count:poisson' is not supported: its trees add on the log scale"),
    list('{"name":"reg:gamma"}', "'reg:gamma' is not supported: its trees add on the log scale"),
    list('{"name":"reg:tweedie","tweedie_regression_param":{"tweedie_variance_power":"1.5"}}',
         "R-squared of the response is not a sum over the trees"),
    list('{"name":"survival:cox"}', "'survival:cox' is not supported.*multi:softprob and multi:softmax \\(multiclass\\)"))
  for (case in refused) {
    expect_error(xgboost_model(with_objective(case[[1]])), case[[2]],
                 class = "mivra_unsupported_error")
  }
})

# The model of tools/make_xgb_categorical_fixtures.py with its rows,
# predictions, leaves and contributions.
xgb_cat_fixture <- function() {
  list(x = as.matrix(utils::read.csv(fixture("xgb_cat_rows.csv"))),
       contribs = as.matrix(utils::read.csv(fixture("xgb_cat_contribs.csv"))),
       pred = utils::read.csv(fixture("xgb_cat_pred.csv")),
       json = mivra:::read_model_json(fixture("xgb_cat_model.json"), "XGBoost"))
}

test_that("categorical splits route every row as xgboost does and give its contributions", {
  fx <- xgb_cat_fixture()
  m <- xgboost_model(fixture("xgb_cat_model.json"))
  p <- ncol(fx$x)
  # Sets of several categories and single categories (one against the rest).
  sizes <- unlist(lapply(m$trees, function(tr) lengths(tr$categories)))
  expect_true(any(sizes > 1) && any(sizes == 1))
  # Every row reaches xgboost's own leaf in every tree: its value exactly,
  # also for the rows with an unseen category, fractions, a negative or a
  # huge value and a missing one.
  trees <- fx$json$learner$gradient_booster$model$trees
  expect_length(m$trees, length(trees))
  for (t in seq_along(trees)) {
    leaf <- fx$pred[[paste0("leaf", t - 1L)]]
    want <- as.double(unlist(trees[[t]]$split_conditions))[leaf + 1L]
    got <- predict_general_tree(m$trees[[t]], mivra:::rule_input(m, fx$x), m$rule)
    expect_identical(got, want, info = t)
  }
  s <- mivra_shap(m, fx$x, threads = 1)
  # xgboost computes in single precision.
  expect_lt(max(abs(s - fx$contribs[, 1:p])), 1e-6 * max(1, max(abs(fx$contribs))))
  expect_equal(attr(s, "baseline"), unname(fx$contribs[1, p + 1]), tolerance = 1e-6)
  expect_equal(predict(m, fx$x), fx$pred$prediction, tolerance = 1e-6)
  expect_equal(unname(rowSums(s)) + attr(s, "baseline"), predict(m, fx$x), tolerance = 1e-12)
  # The shares and TreeSHAP values equal brute force over subsets.
  set.seed(5)
  y <- predict(m, fx$x) + rnorm(nrow(fx$x), sd = 0.3)
  bf <- brute_engine(m, fx$x, y)
  expect_lt(max(abs(unclass(mivra_loss(m, fx$x, y, threads = 2)) - bf$loss)), 1e-10)
  expect_lt(max(abs(s - bf$shap)), 1e-10)
  # The first fixture with categorical splits is read too.
  expect_s3_class(xgboost_model(fixture("xgb_categorical.json")), "mivra_model")
})

test_that("malformed categorical nodes are refused by name", {
  json <- mivra:::read_model_json(fixture("xgb_cat_model.json"), "XGBoost")
  tree <- json$learner$gradient_booster$model$trees[[1]]
  # Tree 1 holds sets at nodes 0, 5, 6 and 8 (split_type 1 there).
  expect_identical(as.integer(unlist(tree$categories_nodes)), c(0L, 5L, 6L, 8L))
  change <- function(...) {
    tr <- utils::modifyList(tree, list(...))
    out <- json
    out$learner$gradient_booster$model$trees[[1]] <- tr
    jsonlite::toJSON(out, auto_unbox = TRUE, digits = NA, na = "null")
  }
  type <- unlist(tree$split_type)
  cats <- unlist(tree$categories)
  cases <- list(
    list(change(split_type = replace(type, 1, 0L)),
         "^Tree 1: node 0 has a set of categories but is not a categorical split"),
    list(change(split_type = replace(type, 2, 1L)),
         "^Tree 1: node 1 is a categorical split \\(split_type 1\\) without a set of categories"),
    list(change(split_type = replace(type * 0L, 2, 1L), categories_nodes = list(),
                categories_segments = list(), categories_sizes = list(), categories = list()),
         "^Tree 1: node 1 is a categorical split \\(split_type 1\\) without a set of categories"),
    list(change(split_type = replace(type, 2, 2L)), "^Tree 1: split_type must hold 0 or 1"),
    list(change(categories_sizes = c(4, 1, 2, 9)),
         "^Tree 1: the category segments must lie within the 8 categories"),
    list(change(categories_sizes = c(4, 1, 2)),
         "^Tree 1: categories_nodes, categories_segments and categories_sizes must be numbers"),
    list(change(categories_nodes = c(0, 5, 6, 99)), "^Tree 1: categories_nodes must be distinct"),
    list(change(categories = replace(cats, 2, 2.5)),
         "^Tree 1: node 0 splits by a set of categories that must be non-empty whole numbers"),
    list(change(categories = replace(cats, 2, -1)),
         "^Tree 1: node 0 splits by a set of categories that must be non-empty whole numbers"))
  for (case in cases) expect_error(xgboost_model(case[[1]]), case[[2]])
})

test_that("an xgb.Booster of the R package gives xgboost's contributions and keeps its names", {
  skip_if_not_installed("xgboost")
  set.seed(3)
  x <- matrix(round(rnorm(450), 2), 150, 3, dimnames = list(NULL, c("u", "v", "w")))
  x[sample(length(x), 40)] <- NA
  y <- rowSums(x * rep(c(1, -2, 0.5), each = 150), na.rm = TRUE) + rnorm(150, sd = 0.1)
  params <- list(objective = "reg:squarederror", max_depth = 3, eta = 0.3, nthread = 1)
  booster <- xgboost::xgb.train(params, xgboost::xgb.DMatrix(x, label = y, missing = NA),
                                nrounds = 10)
  m <- xgboost_model(booster)
  expect_identical(m$feature_names, colnames(x))
  expect_true(m$named_features)
  dx <- xgboost::xgb.DMatrix(x, missing = NA)
  contrib <- predict(booster, dx, predcontrib = TRUE)
  # Columns are matched by name, whatever their order in x.
  s <- mivra_shap(booster, x[, 3:1])
  expect_identical(colnames(s), colnames(x))
  expect_lt(max(abs(s - contrib[, 1:3])), 1e-4 * max(1, abs(contrib)))
  expect_equal(attr(s, "baseline"), unname(contrib[1, 4]), tolerance = 1e-5)
  expect_equal(predict(m, x), predict(booster, dx), tolerance = 1e-6)
  # Trained on unnamed columns, the booster has no names of its own.
  unnamed <- xgboost::xgb.train(params, xgboost::xgb.DMatrix(unname(x), label = y, missing = NA),
                                nrounds = 3)
  expect_false(xgboost_model(unnamed)$named_features)
  expect_error(mivra_shap(unnamed, x), "by_position = TRUE")
  expect_equal(unname(mivra_shap(unnamed, x, by_position = TRUE)),
               unname(mivra_shap(xgboost_model(unnamed), unname(x))), ignore_attr = TRUE)
})
