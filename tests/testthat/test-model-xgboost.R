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

test_that("UBJSON files and categorical splits are refused by name", {
  ubj <- fixture("xgb_tiny.ubj")
  ubj_raw <- readBin(ubj, "raw", file.size(ubj))
  # The same booster saved as JSON is read, so only the format is refused.
  tiny <- xgboost_model(fixture("xgb_tiny.json"))
  expect_identical(tiny$feature_names, c("a", "b"))
  # xgboost writes the split value of a categorical node as a bare NaN, which
  # jsonlite does not read.
  cat_text <- gsub("NaN", "0", paste(readLines(fixture("xgb_categorical.json"), warn = FALSE),
                                     collapse = "\n"), fixed = TRUE)
  cat_json <- jsonlite::fromJSON(cat_text, simplifyVector = FALSE)
  # Tree 1 made numerical, tree 2 keeping its category sets but with its
  # split types zeroed.
  only_sets <- cat_json
  trees <- only_sets$learner$gradient_booster$model$trees
  trees[[1]]$split_type <- lapply(trees[[1]]$split_type, function(v) 0L)
  trees[[1]]$categories <- list()
  trees[[2]]$split_type <- lapply(trees[[2]]$split_type, function(v) 0L)
  only_sets$learner$gradient_booster$model$trees <- trees
  only_sets <- jsonlite::toJSON(only_sets, auto_unbox = TRUE, digits = NA)
  ubj_message <- paste0("^XGBoost UBJSON model files are not supported; save the model as JSON ",
                        "\\(a file name ending in \\.json\\)")
  cases <- list(
    list(ubj, ubj_message),
    list(ubj_raw, ubj_message),
    # Binary content that is not UBJSON (bytes no JSON text holds).
    list(as.raw(c(0x7b, 0x22, 0x00, 0x01, 0x7d)), ubj_message),
    list(fixture("xgb_categorical.json"), "^Tree 1: categorical splits are not supported"),
    list(only_sets, "^Tree 2: categorical splits are not supported"))
  for (case in cases) expect_error(xgboost_model(case[[1]]), case[[2]])
  expect_true(length(unlist(trees[[2]]$categories)) > 0 &&
                all(unlist(trees[[2]]$split_type) == 0))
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
