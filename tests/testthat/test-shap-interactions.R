# SHAP interaction values (mivra_shap(interactions = TRUE)): against
# xgboost's own pred_interactions on the fixture of
# tools/make_xgb_interaction_fixtures.py, against the TreeSHAP values they
# add up to, in chunks of rows, and their memory bound.

interaction_fixture <- function() {
  values <- utils::read.csv(fixture("xgb_inter_values.csv"))
  x <- as.matrix(utils::read.csv(fixture("xgb_inter_rows.csv")))
  want <- array(0, c(nrow(x), ncol(x) + 1L, ncol(x) + 1L))
  want[cbind(values$row, values$j, values$k)] <- values$value
  list(model = xgboost_model(fixture("xgb_inter_model.json")), x = x, want = want)
}

test_that("interaction values match xgboost's pred_interactions to its float precision", {
  fx <- interaction_fixture()
  s <- mivra_shap(fx$model, fx$x, interactions = TRUE)
  expect_s3_class(s, "mivra_shap_interactions")
  p <- ncol(fx$x)
  expect_identical(dim(s), c(nrow(fx$x), p, p))
  expect_identical(dimnames(s)[2:3], list(colnames(fx$x), colnames(fx$x)))
  expect_true(anyNA(fx$x))
  off <- fx$want[, 1:p, 1:p]
  for (j in seq_len(p)) off[, j, j] <- 0
  expect_gt(max(abs(off)), 0.05)
  expect_lt(max(abs(unclass(s)[, , ] - fx$want[, 1:p, 1:p])), 2e-6)
  # xgboost's bias entry is the baseline.
  expect_equal(attr(s, "baseline"), fx$want[1, p + 1, p + 1], tolerance = 1e-6)
  expect_identical(attr(s, "x"), attr(mivra_shap(fx$model, fx$x), "x"))
})

test_that("interaction values are symmetric and add up to the TreeSHAP values", {
  set.seed(27)
  general <- random_engine_model(trees = 4, p = 5, leaves = 9, zero_cover = TRUE)
  x <- random_engine_x(60, 5)
  colnames(x) <- general$feature_names
  symmetric <- symmetric_trees_model(list(list(
    children_left = c(1L, 3L, 5L, -1L, -1L, -1L, -1L),
    children_right = c(2L, 4L, 6L, -1L, -1L, -1L, -1L),
    feature = c(0L, 1L, 1L, -2L, -2L, -2L, -2L), threshold = c(0.5, 0.2, 0.2, 0, 0, 0, 0),
    n_node_samples = c(20, 12, 8, 5, 7, 3, 5), value = c(0, 0, 0, 1, -2, 3, 0.5),
    max_depth = 2L, node_count = 7L)), n_features = 2L)
  cases <- list(
    list(model = general, x = x, groups = NULL),
    list(model = general, x = x, groups = list(ab = c("x1", "x3"), rest = c("x2", "x4", "x5"))),
    list(model = symmetric, x = matrix(runif(80), 40, 2), groups = NULL),
    list(model = interaction_fixture()$model, x = interaction_fixture()$x, groups = NULL),
    # A binary classifier: values on the margin, as its TreeSHAP values.
    list(model = general_trees_model(lapply(1:3, function(i) random_engine_tree(5, 7)), 5,
                                     feature_names = colnames(x), link = "logit"),
         x = x, groups = NULL)
  )
  for (case in cases) {
    s <- mivra_shap(case$model, case$x, groups = case$groups, interactions = TRUE)
    phi <- mivra_shap(case$model, case$x, groups = case$groups)
    expect_identical(dimnames(s)[[2]], colnames(phi))
    expect_equal(unclass(s)[, , ], aperm(unclass(s), c(1, 3, 2))[, , ], ignore_attr = TRUE)
    expect_equal(apply(unclass(s), c(1, 2), sum), unclass(phi)[, ], ignore_attr = TRUE,
                 tolerance = 1e-12)
    expect_identical(attr(s, "baseline"), attr(phi, "baseline"))
    expect_identical(attr(s, "scale"), attr(phi, "scale"))
  }
})

test_that("interaction values in chunks of rows equal those of one process", {
  skip_if_not_installed("future")
  set.seed(28)
  model <- random_engine_model(trees = 3, p = 4, leaves = 8)
  x <- random_engine_x(2300, 4)
  colnames(x) <- model$feature_names
  one <- mivra_shap(model, x, interactions = TRUE, threads = 1)
  future::plan(future::sequential)
  expect_identical(mivra_shap(model, x, interactions = TRUE, threads = 2, chunks = 3), one)
})

test_that("interaction values beyond the memory option are refused up front", {
  fx <- interaction_fixture()
  # 30 rows x 5 x 5 doubles take 6,000 bytes.
  withr::local_options(mivra.interactions_memory = 5999)
  expect_error(mivra_shap(fx$model, fx$x, interactions = TRUE),
               class = "mivra_resource_error", regexp = "30 rows over 5 features take 6 kB")
  withr::local_options(mivra.interactions_memory = 6000)
  expect_identical(dim(mivra_shap(fx$model, fx$x, interactions = TRUE)), c(30L, 5L, 5L))
  # Groups take fewer players.
  withr::local_options(mivra.interactions_memory = 1000)
  expect_identical(dim(mivra_shap(fx$model, fx$x, interactions = TRUE,
                                  groups = list(a = c("f0", "f1"), b = c("f2", "f3", "f4")))),
                   c(30L, 2L, 2L))
  withr::local_options(mivra.interactions_memory = -1)
  expect_error(mivra_shap(fx$model, fx$x, interactions = TRUE), class = "mivra_argument_error")
  expect_error(mivra_shap(fx$model, fx$x, interactions = NA), class = "mivra_argument_error")
})

test_that("interaction values print their strongest features and go to shapviz", {
  fx <- interaction_fixture()
  s <- mivra_shap(fx$model, fx$x, interactions = TRUE)
  expect_output(print(s, features = 3), "SHAP interaction values: 30 rows x 5 x 5 features")
  expect_output(print(s, features = 3), "... 2 more features", fixed = TRUE)
  skip_if_not_installed("shapviz")
  sv <- shapviz::shapviz(s)
  expect_s3_class(sv, "shapviz")
  expect_equal(unname(shapviz::get_shap_values(sv)), unname(apply(unclass(s), c(1, 2), sum)))
  expect_equal(unname(shapviz::get_shap_interactions(sv)), unname(unclass(s)[, , ]))
  expect_identical(shapviz::get_baseline(sv), attr(s, "baseline"))
  expect_s3_class(shapviz::sv_interaction(sv), "ggplot")
  expect_s3_class(shapviz::sv_dependence(sv, "f0", color_var = "auto", interactions = TRUE), "ggplot")
})

test_that("a model of K classes gives one n x p x p slice per class, or one class with class =", {
  m <- xgboost_model(fixture("xgb_multi_model.json"))
  x <- read_fixture_matrix("xgb_multi_rows.csv")[1:20, ]
  s <- mivra_shap(m, x, interactions = TRUE)
  phi <- mivra_shap(m, x)
  k <- dim(phi)[3]
  expect_gt(k, 2)
  expect_identical(dim(s), c(20L, ncol(x), ncol(x), k))
  expect_identical(dimnames(s)[[4]], dimnames(phi)[[3]])
  expect_identical(attr(s, "baseline"), attr(phi, "baseline"))
  expect_identical(attr(s, "scale"), attr(phi, "scale"))
  expect_equal(apply(unclass(s), c(1, 2, 4), sum), unclass(phi)[, , ], ignore_attr = TRUE,
               tolerance = 1e-12)
  second <- dimnames(phi)[[3]][2]
  one <- mivra_shap(m, x, interactions = TRUE, class = second)
  expect_identical(dim(one), c(20L, ncol(x), ncol(x)))
  expect_equal(unclass(one)[, , ], unclass(s)[, , , 2], ignore_attr = TRUE, tolerance = 1e-12)
  withr::local_options(mivra.interactions_memory = 8 * 20 * ncol(x)^2 * (k - 1))
  expect_error(mivra_shap(m, x, interactions = TRUE), class = "mivra_resource_error",
               regexp = "take one class")
  expect_identical(dim(mivra_shap(m, x, interactions = TRUE, class = second)), dim(one))
  skip_if_not_installed("shapviz")
  sv <- shapviz::shapviz(s)
  expect_s3_class(sv, "mshapviz")
  expect_equal(unname(shapviz::get_shap_interactions(sv[[2]])), unname(unclass(s)[, , , 2]))
})
