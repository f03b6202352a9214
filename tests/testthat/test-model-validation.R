skip_if_not_installed("jsonlite")

# Small valid inputs of every adapter, edited one field at a time below.
gen_tree <- list(
  children_left = c(1, 3, 5, -1, -1, -1, -1), children_right = c(2, 4, 6, -1, -1, -1, -1),
  feature = c(0, 1, 0, -1, -1, -1, -1), threshold = c(0.5, 0.2, 0.8, 0, 0, 0, 0),
  value = c(0, 0, 0, 1, -2, 3, 0.5), cover = c(10, 6, 4, 2, 4, 1, 3),
  default_left = c(TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE))
sym <- sym_tree(c(0, 2), c(0.1, -0.3), c(1.5, -2, 0.25, 3), c(10, 4, 7, 9))
edit <- function(tree, ...) utils::modifyList(tree, list(...))
catboost_text <- function(tree) {
  jsonlite::toJSON(list(
    features_info = list(float_features = lapply(0:1, function(j) list(feature_index = j))),
    oblivious_trees = list(tree)), auto_unbox = TRUE, digits = NA)
}
cb_split <- function(f, b) list(border = b, float_feature_index = f, split_type = "FloatFeature")

test_that("bad list and CatBoost models are refused with a message naming the problem", {
  cases <- list(
    list(quote(general_trees_model(list(gen_tree), 2, scale = NA)),
         "`scale` must hold finite numbers, not NA"),
    list(quote(general_trees_model(list(gen_tree, gen_tree), 2, scale = c(1, Inf))),
         "`scale` must hold finite numbers"),
    list(quote(symmetric_trees_model(list(sym), 3, scale = NaN)), "`scale` must hold finite numbers"),
    list(quote(general_trees_model(list(gen_tree), 2, base_score = NA)),
         "`base_score` must be one finite number"),
    list(quote(symmetric_trees_model(list(sym), 3, base_score = -Inf)),
         "`base_score` must be one finite number"),
    list(quote(general_trees_model(list(edit(gen_tree, value = c(0, 0, 0, 1, NA, 3, 0.5))), 2)),
         "Tree 1: leaf values must be finite"),
    list(quote(general_trees_model(list(edit(gen_tree, threshold = c(0.5, 0.2, NaN, 0, 0, 0, 0))), 2)),
         "Tree 1: node 2 splits at a missing \\(NA/NaN\\) threshold"),
    list(quote(general_trees_model(list(gen_tree, edit(gen_tree, threshold = c(NA, 0.2, 0.8, 0, 0, 0, 0))),
                                   2, rule = "float_lt")),
         "Tree 2: node 0 splits at a missing \\(NA/NaN\\) threshold"),
    list(quote(general_trees_model(list(edit(gen_tree, cover = c(10, 6, 4, 2, 4, 1, NaN))), 2)),
         "Tree 1: node 6 has cover NaN; child covers must be finite and non-negative"),
    list(quote(general_trees_model(list(edit(gen_tree, cover = c(10, -6, 4, 2, 4, 1, 3))), 2)),
         "Tree 1: node 1 has cover -6"),
    list(quote(general_trees_model(list(gen_tree[names(gen_tree) != "cover"]), 2)),
         "Tree 1: missing cover"),
    list(quote(general_trees_model(list(gen_tree), -1)),
         "number of features must be one positive whole number, not -1"),
    list(quote(general_trees_model(list(gen_tree), NA)),
         "number of features must be one positive whole number, not NA"),
    list(quote(symmetric_trees_model(list(sym), 2.5)), "number of features must be one positive whole"),
    list(quote(symmetric_trees_model(list(sym), 3, nan_right = c(TRUE, FALSE))),
         "`nan_right` must hold one TRUE or FALSE per feature \\(3\\), not 2 value"),
    list(quote(symmetric_trees_model(list(edit(sym, value = sym$value[1:6])), 3)),
         "Tree 1: value has 6 entries; a symmetric tree of depth 2 has 7 nodes"),
    list(quote(symmetric_trees_model(list(edit(sym, n_node_samples = sym$n_node_samples[1:3])), 3)),
         "Tree 1: n_node_samples has 3 entries"),
    list(quote(symmetric_trees_model(list(edit(sym, node_count = 9)), 3)),
         "Tree 1: node_count must be 2\\^\\(max_depth \\+ 1\\) - 1 = 7"),
    list(quote(symmetric_trees_model(list(edit(sym, n_node_samples = c(23, 14, 16, 10, 4, NaN, 9))), 3)),
         "Tree 1: node 5 has cover NaN; covers must be finite and non-negative"),
    list(quote(symmetric_trees_model(list(edit(sym, value = c(0, 0, 0, 1.5, NA, 0.25, 3))), 3)),
         "Tree 1: leaf values must be finite"),
    list(quote(symmetric_trees_model(list(edit(sym, threshold = c(0.1, NaN, NaN, 0, 0, 0, 0))), 3)),
         "Tree 1: node 1 splits at a missing \\(NA/NaN\\) threshold"),
    list(quote(symmetric_trees_model(list(sym[names(sym) != "n_node_samples"]), 3)),
         "Tree 1: missing n_node_samples"),
    list(quote(catboost_model(catboost_text(list(
      splits = list(cb_split(0, 0.1), list(float_feature_index = 1, split_type = "FloatFeature")),
      leaf_values = c(1, 2, 3, 4), leaf_weights = c(1, 1, 1, 1))))),
      "Tree 1: split 1 lacks a numeric border"),
    list(quote(catboost_model(catboost_text(list(
      splits = list(cb_split(0, 0.1), cb_split(1, 0.2)),
      leaf_values = c(1, 2, 3), leaf_weights = c(1, 1, 1, 1))))),
      "Tree 1: has 3 leaf values; a tree with 2 split\\(s\\) needs 4"),
    list(quote(catboost_model(catboost_text(list(
      splits = list(cb_split(0, 0.1)), leaf_values = c(1, 2), leaf_weights = 5)))),
      "Tree 1: has 1 leaf weights; a tree with 1 split\\(s\\) needs 2")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse1(case[[1]]))
  }
})

test_that("the root's cover is not checked and zero child covers are accepted", {
  x <- cbind(c(0.1, 0.3, 0.6, 0.9, NA), c(0.1, 0.5, 0.2, 0.7, 0.9))
  ref <- general_trees_model(list(gen_tree), 2)
  for (root_cover in c(NA, NaN)) {
    m <- general_trees_model(list(edit(gen_tree, cover = c(root_cover, 6, 4, 2, 4, 1, 3))), 2)
    expect_equal(predict(m, x), predict(ref, x))
    expect_equal(mivra_shap(m, x), mivra_shap(ref, x))
  }
  # empty leaves, and a split whose two children are both empty
  for (cover in list(c(10, 6, 4, 0, 6, 1, 3), c(10, 0, 10, 0, 0, 1, 3))) {
    m <- general_trees_model(list(edit(gen_tree, cover = cover)), 2)
    expect_equal(m$trees[[1]]$cover, cover)
    expect_equal(predict(m, x), predict(ref, x))
  }
})

test_that("duplicated column names of x that the model needs are refused", {
  m <- xgboost_model(fixture("xgb_na_model.json"))
  x <- read_fixture_matrix("xgb_na_x.csv")[1:5, ]
  twice <- cbind(x, x[, "f3", drop = FALSE])
  expect_error(predict(m, twice), "`x` has more than one column named f3")
  expect_error(mivra_shap(m, as.data.frame(twice, check.names = FALSE)),
               "`x` has more than one column named f3")
  # a duplicated column the model does not use is harmless
  extra <- cbind(x, other = 1, other = 2)
  expect_equal(predict(m, extra), predict(m, x))
})

test_that("a feature name carried by two columns is refused on every route that matches names", {
  set.seed(12)
  x <- cbind(a = runif(40), b = runif(40))
  y <- x[, "a"] + rnorm(40, sd = 0.1)
  twice <- cbind(x, a = 1)  # the second `a` would go unnoticed if one were picked
  named <- general_trees_model(list(gen_tree), 2, feature_names = c("a", "b"))
  sym_named <- symmetric_trees_model(list(edit(sym, feature = c(1, 0, 0, 0, 0, 0, 0))), 2,
                                     feature_names = c("a", "b"))
  refused <- "`(train_)?x` has more than one column named a; the model.s features must be matched"
  routes <- list(
    quote(predict(named, twice)), quote(mivra_shap(named, twice)),
    quote(mivra_rsq(named, twice, y)), quote(mivra_loss(named, as.data.frame(twice), y)),
    quote(mivra_rsq(sym_named, as.data.frame(twice), y)), quote(mivra_shap(sym_named, twice)))
  if (requireNamespace("ranger", quietly = TRUE)) {
    d <- data.frame(x, y = y)
    rg <- ranger::ranger(y ~ a + b, data = d, num.trees = 2, num.threads = 1, seed = 1)
    routes <- c(routes, list(quote(ranger_model(rg, twice)),
                             quote(mivra_shap(rg, twice, train_x = x)),
                             quote(mivra_rsq(rg, x, y, train_x = as.data.frame(twice)))))
  }
  if (requireNamespace("gbm", quietly = TRUE)) {
    set.seed(13)
    gb <- gbm::gbm(y ~ a + b, data = data.frame(x, y = y), distribution = "gaussian",
                   n.trees = 2, n.minobsinnode = 3)
    routes <- c(routes, list(quote(mivra_loss(gb, twice, y)),
                             quote(predict(gbm_model(gb), as.data.frame(twice)))))
  }
  for (call in routes) expect_error(eval(call), refused, info = deparse1(call))
  # A model without names of its own refuses named columns before names matter.
  unnamed <- general_trees_model(list(gen_tree), 2)
  dup <- x
  colnames(dup) <- c("x1", "x1")
  expect_error(predict(unnamed, dup), "has column names but the model has no feature names")
  # Matching by position ignores names, repeated ones included: every column
  # is taken at its place and none is left out.
  expect_identical(predict(unnamed, dup, by_position = TRUE), predict(unnamed, unname(x)))
  colnames(dup) <- c("a", "a")
  expect_identical(mivra_shap(named, dup, by_position = TRUE), mivra_shap(named, x))
})
