skip_if_not_installed("jsonlite")

# A small CatBoost model in the layout save_model(format = "json") writes:
# splits[k] sets bit k of the leaf index (least significant first).
catboost_json <- function(nan_treatment = c("Min", "Max", "AsIs"), loss = "RMSE",
                          split_type = "FloatFeature", extra = list()) {
  split <- function(f, b) list(border = b, float_feature_index = f, split_index = 0,
                               split_type = split_type)
  model <- list(
    model_info = list(params = list(loss_function = list(type = loss))),
    features_info = list(float_features = lapply(0:2, function(j) {
      list(feature_index = j, flat_feature_index = j, feature_id = paste0("v", j),
           nan_value_treatment = nan_treatment[j + 1], borders = list(0.1))
    })),
    oblivious_trees = list(
      list(splits = list(split(0, 0.1), split(2, -0.3)),
           leaf_values = c(1.5, -2, 0.25, 3), leaf_weights = c(10, 4, 7, 9)),
      list(splits = list(split(1, 0.5), split(1, 1.2), split(0, 0.7)),
           leaf_values = c(-1, 0.5, 2, -0.75, 0.1, 1.1, -0.2, 0.6),
           leaf_weights = c(3, 5, 2, 6, 4, 1, 8, 2)),
      list(splits = list(), leaf_values = 0.4, leaf_weights = 30)),
    scale_and_bias = list(1.5, list(0.2)))
  model[names(extra)] <- extra
  jsonlite::toJSON(model, auto_unbox = TRUE, digits = NA)
}

# CatBoost's own prediction, from the definition of the leaf index.
catboost_predict_ref <- function(json, x) {
  m <- jsonlite::fromJSON(json, simplifyDataFrame = FALSE)
  f32 <- function(v) readBin(writeBin(v, raw(), size = 4), "double", size = 4, n = length(v))
  nan_right <- sapply(m$features_info$float_features, function(f) f$nan_value_treatment == "Max")
  pred <- rep(m$scale_and_bias[[2]][[1]], nrow(x))
  for (tr in m$oblivious_trees) {
    leaf <- numeric(nrow(x))
    for (k in seq_along(tr$splits)) {
      s <- tr$splits[[k]]
      v <- x[, s$float_feature_index + 1]
      right <- ifelse(is.na(v), nan_right[s$float_feature_index + 1], f32(v) > f32(s$border))
      leaf <- leaf + right * 2^(k - 1)
    }
    pred <- pred + m$scale_and_bias[[1]] * unlist(tr$leaf_values)[leaf + 1]
  }
  pred
}

catboost_rows <- function(n = 300, na = TRUE) {
  set.seed(5)
  x <- cbind(v0 = round(runif(n, -1, 2), 1), v1 = runif(n, 0, 1.6), v2 = rnorm(n, 0, 0.5))
  x[1:3, 1] <- c(0.1, 0.7, 0.1000000001)  # equal to a border in single precision
  if (na) x[sample(n, 30)] <- NA
  x
}

test_that("a CatBoost model predicts as CatBoost and its TreeSHAP rows add up", {
  json <- catboost_json()
  m <- catboost_model(json)
  x <- catboost_rows()
  ref <- catboost_predict_ref(json, x)
  expect_equal(predict(m, x), ref, tolerance = 1e-12)
  s <- mivra_shap(m, x)
  expect_equal(unname(rowSums(s)) + attr(s, "baseline"), ref, tolerance = 1e-12)
  expect_identical(colnames(s), c("v0", "v1", "v2"))
})

test_that("CatBoost shares from the symmetric routine equal the general-tree road", {
  json <- catboost_json()
  m <- catboost_model(json)
  x <- catboost_rows(na = FALSE)
  y <- catboost_predict_ref(json, x) + rnorm(nrow(x))
  res <- mivra_rsq(m, x, y)
  loss <- mivra_loss(m, x, y)  # through the general-tree routines
  expect_equal(res$loss_sum, colSums(loss), tolerance = 1e-10)
  expect_equal(res$loss_sumsq, colSums(loss^2), tolerance = 1e-10)
  # and both add up to the per-tree change in squared error
  trees <- jsonlite::fromJSON(json, simplifyDataFrame = FALSE)$oblivious_trees
  tree_pred <- sapply(seq_along(trees), function(t) {
    one <- jsonlite::fromJSON(json, simplifyDataFrame = FALSE)
    one$oblivious_trees <- one$oblivious_trees[t]
    one$scale_and_bias[[2]] <- list(0)
    catboost_predict_ref(jsonlite::toJSON(one, auto_unbox = TRUE, digits = NA), x)
  })
  expectation <- sapply(trees, function(tr) {
    1.5 * sum(unlist(tr$leaf_values) * unlist(tr$leaf_weights)) / sum(unlist(tr$leaf_weights))
  })
  expect_equal(sum(res$loss_sum), loss_change_total(y, 0.2, tree_pred, expectation),
               tolerance = 1e-10)
})

test_that("symmetric trees with empty leaves get the leaf-cached shares with their spread", {
  set.seed(41)
  trees <- list(
    sym_tree(c(0, 2), c(0.1, -0.3), c(1.5, -2, 0.25, 3), c(10, 4, 7, 9)),
    sym_tree(c(2, 0), c(0.2, 0.4), c(0.8, -1.1, 2.5, 0.3), c(6, 0, 5, 3)),  # one empty leaf
    sym_tree(c(1, 1), c(0.5, 1.2), c(-1, 0.5, 2, -0.75), c(0, 0, 4, 2)))     # a whole empty side
  m <- symmetric_trees_model(trees, 3, base_score = 0.5, feature_names = c("v0", "v1", "v2"),
                             nan_right = c(FALSE, TRUE, FALSE))
  n <- 2500  # three chunks of rows
  x <- cbind(v0 = round(runif(n, -1, 2), 1), v1 = runif(n, 0, 1.6), v2 = rnorm(n, 0, 0.5))
  x[sample(length(x), 300)] <- NA
  y <- predict(m, x) + rnorm(n)
  r <- mivra_rsq(m, x, y)
  # The registered leaf-cached routine, on the data as the splits see them:
  # on the trees as they are it replays them from the base score; on the
  # trees less their expectations, from the model's, it gives the shares.
  input <- mivra:::symmetric_input(m, x)
  centred <- centred_symmetric(m$trees, m$base_score)
  ref <- r2_cached(input, y, centred$trees, centred$base_value)
  expect_equal(unname(r$rsq), ref$rsq, tolerance = 1e-12)
  expect_equal(unname(r$loss_sum), ref$loss_sum, tolerance = 1e-12)
  replayed <- mivra:::engine_run(m, mivra:::model_matrix(m, x), y, trees = "replay", progress = FALSE)
  expect_equal(replayed$loss_sum, r2_cached(input, y, m$trees, m$base_score)$loss_sum, tolerance = 1e-12)
  # Per-row shares give the spread, as for every other model.
  loss <- mivra_loss(m, x, y)
  expect_equal(r$loss_sum, colSums(loss), tolerance = 1e-10)
  expect_equal(r$loss_sumsq, colSums(loss^2), tolerance = 1e-10)
  expect_true(all(is.finite(r$se) & r$se > 0))
  # Groups of one feature each, chunks and threads change nothing.
  expect_identical(mivra_rsq(m, x, y, groups = list(v0 = "v0", v1 = "v1", v2 = "v2")), r)
  skip_if_not_installed("future")
  expect_identical(mivra_rsq(m, x, y, chunks = 3, threads = 2), r)
})

test_that("missing values follow CatBoost's treatment of each feature", {
  x <- catboost_rows()
  for (treat in list(c("Min", "Max", "AsIs"), c("Max", "Min", "Max"))) {
    json <- catboost_json(treat)
    m <- catboost_model(json)
    expect_equal(predict(m, x), catboost_predict_ref(json, x), tolerance = 1e-12)
    y <- catboost_predict_ref(json, x) + rnorm(nrow(x))
    expect_equal(mivra_rsq(m, x, y)$loss_sum, colSums(mivra_loss(m, x, y)), tolerance = 1e-10)
  }
})

test_that("unsupported CatBoost models get clear errors", {
  expect_error(catboost_model(catboost_json(loss = "Logloss")), "loss 'Logloss' is not supported")
  expect_error(catboost_model(catboost_json(split_type = "OneHotFeature")),
               "only numeric \\(FloatFeature\\) splits")
  expect_error(catboost_model('{"trees": [], "features_info": {"float_features": []}}'),
               "non-symmetric trees are not supported")
  expect_error(catboost_model(catboost_json(extra = list(scale_and_bias = list(1, list(0, 1))))),
               "Multi-output")
  expect_error(catboost_model("{not json"), "not valid JSON")
})

test_that("symmetric trees rewritten as general-tree arrays give the T0 matrix in TreeSHAP", {
  m <- catboost_model(catboost_json())
  x <- catboost_rows(na = FALSE)
  # Float-rounded data make the double comparisons of both routines equal
  # CatBoost's single-precision ones (borders are floats already).
  xf <- readBin(writeBin(as.vector(x), raw(), size = 4), "double", size = 4, n = length(x))
  dim(xf) <- dim(x)
  t0 <- native("_mivra_catboost_t0_grouped_fast", xf, m$trees)
  shap <- matrix(0, nrow(x), ncol(x))
  for (tr in m$trees) {
    d <- tr$max_depth
    nodes <- seq_along(tr$value) - 1L
    internal <- nodes < 2^d - 1
    shap <- shap + native("_mivra_compute_treeshap", xf,
                          ifelse(internal, 2L * nodes + 1L, -1L),
                          ifelse(internal, 2L * nodes + 2L, -1L),
                          tr$feature, tr$threshold, tr$value, tr$n_node_samples)
  }
  expect_equal(shap, t0, tolerance = 1e-12)
  expect_gt(max(abs(t0)), 0.1)
})
