skip_if_not_installed("jsonlite")

# An XGBoost model trained with gamma = 100 (tools/make_xgb_pruned_fixture.py):
# pruned nodes stay in the JSON arrays, unreachable from the root.
pruned_fixture <- function() {
  list(x = read_fixture_matrix("xgb_pruned_x.csv"),
       contribs = read_fixture_matrix("xgb_pruned_contribs.csv"),
       pred = read_fixture_matrix("xgb_pruned_pred.csv")[, 1],
       json = jsonlite::fromJSON(fixture("xgb_pruned_model.json"), simplifyDataFrame = FALSE))
}

# Output of one xgboost tree for one row and its cover-weighted expectation,
# by walking the raw JSON arrays from the root (so pruned nodes are never met).
xgb_walk <- function(tree, row = NULL) {
  cl <- unlist(tree$left_children); cr <- unlist(tree$right_children)
  feat <- unlist(tree$split_indices); cond <- unlist(tree$split_conditions)
  cover <- unlist(tree$sum_hessian); dl <- unlist(tree$default_left)
  f32 <- function(v) readBin(writeBin(v, raw(), size = 4), "double", size = 4)
  walk <- function(v) {
    if (cl[v + 1] < 0) return(cond[v + 1])
    l <- cl[v + 1]; r <- cr[v + 1]
    if (is.null(row)) {
      return((cover[l + 1] * walk(l) + cover[r + 1] * walk(r)) / (cover[l + 1] + cover[r + 1]))
    }
    a <- row[feat[v + 1] + 1]
    left <- if (is.na(a)) dl[v + 1] == 1 else f32(a) < f32(cond[v + 1])
    walk(if (left) l else r)
  }
  walk(0)
}

test_that("pruned XGBoost nodes play no part: TreeSHAP and predictions match xgboost", {
  fx <- pruned_fixture()
  trees <- fx$json$learner$gradient_booster$model$trees
  deleted <- vapply(trees, function(tr) as.integer(tr$tree_param$num_deleted), 1L)
  expect_gt(sum(deleted), 0)
  m <- xgboost_model(fixture("xgb_pruned_model.json"))
  expect_identical(vapply(m$trees, function(tr) length(tr$children_left), 1L),
                   lengths(lapply(trees, `[[`, "left_children")) - deleted)
  s <- mivra_shap(m, fx$x)
  p <- ncol(fx$x)
  expect_lt(max(abs(s - fx$contribs[, 1:p])), 1e-6 * max(abs(fx$pred)))
  expect_equal(attr(s, "baseline"), unname(fx$contribs[1, p + 1]), tolerance = 1e-6)
  expect_equal(unname(rowSums(s)) + attr(s, "baseline"), fx$pred, tolerance = 1e-6)
  expect_equal(predict(m, fx$x), fx$pred, tolerance = 1e-6)
})

test_that("R-squared shares of a pruned XGBoost model add up to the reachable trees' changes", {
  fx <- pruned_fixture()
  x <- fx$x
  trees <- fx$json$learner$gradient_booster$model$trees
  tree_pred <- sapply(trees, function(tr) apply(x, 1, function(row) xgb_walk(tr, row)))
  expectation <- vapply(trees, xgb_walk, 0)
  base <- as.numeric(gsub("[][]", "", fx$json$learner$learner_model_param$base_score))
  expect_equal(base + rowSums(tree_pred), fx$pred, tolerance = 1e-6)
  set.seed(12)
  y <- base + rowSums(tree_pred) + rnorm(nrow(x), sd = 20)
  m <- xgboost_model(fixture("xgb_pruned_model.json"))
  res <- mivra_rsq(m, x, y)
  expect_equal(sum(res$loss_sum), loss_change_total(y, base, tree_pred, expectation),
               tolerance = 1e-6)
  expect_equal(colSums(mivra_loss(m, x, y)), res$loss_sum, tolerance = 1e-10)
})

# A tree of 7 reachable nodes with unreachable ones mixed in: leaf 3 and
# node 8 with its leaves 9 and 10, all with large values and covers.
# Without them (and renumbered) it is `clean_tree`.
dirty_tree <- list(
  children_left = c(1, 4, 6, -1, -1, -1, -1, -1, 9, -1, -1),
  children_right = c(2, 5, 7, -1, -1, -1, -1, -1, 10, -1, -1),
  feature = c(0, 1, 0, -1, -1, -1, -1, -1, 1, -1, -1),
  threshold = c(0.5, 0.2, 0.8, 0, 0, 0, 0, 0, 0.3, 0, 0),
  value = c(0, 0, 0, 100, 1, -2, 3, 0.5, 0, 50, -70),
  cover = c(10, 6, 4, 40, 2, 4, 1, 3, 90, 30, 60),
  default_left = c(TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE))
clean_tree <- list(
  children_left = c(1, 3, 5, -1, -1, -1, -1), children_right = c(2, 4, 6, -1, -1, -1, -1),
  feature = c(0, 1, 0, -1, -1, -1, -1), threshold = c(0.5, 0.2, 0.8, 0, 0, 0, 0),
  value = c(0, 0, 0, 1, -2, 3, 0.5), cover = c(10, 6, 4, 2, 4, 1, 3),
  default_left = c(TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE))

test_that("list trees with unreachable nodes give the model of their reachable part", {
  set.seed(3)
  x <- cbind(round(runif(40), 1), round(runif(40), 1))
  x[c(2, 7), 1] <- NA
  y <- rnorm(40)
  # an unreachable cycle (node 8 its own child) is dropped as well
  cyclic <- dirty_tree
  cyclic$children_right[9] <- 8
  for (rule in c("le", "float_lt")) {
    clean <- general_trees_model(list(clean_tree), n_features = 2, rule = rule)
    for (tree in list(dirty_tree, cyclic)) {
      m <- general_trees_model(list(tree), n_features = 2, rule = rule)
      expect_identical(m$trees, clean$trees)
    }
    expect_equal(predict(m, x), predict(clean, x))
    s <- mivra_shap(m, x)
    expect_equal(attr(s, "baseline"), 0.2 * 1 + 0.4 * -2 + 0.1 * 3 + 0.3 * 0.5)
    expect_equal(unname(rowSums(s)) + attr(s, "baseline"), predict(clean, x), tolerance = 1e-12)
    expect_equal(mivra_rsq(m, x, y)$rsq, mivra_rsq(clean, x, y)$rsq, tolerance = 1e-12)
  }
})

test_that("unreachable nodes in the squared-prediction layout are dropped before conversion", {
  # sample_weight = 1 / branch probability, init_prediction = value x reach
  # on the reachable nodes; junk (a zero weight, large values) elsewhere.
  t2 <- dirty_tree[c("children_left", "children_right", "feature", "threshold", "default_left")]
  t2$sample_weight <- c(1, 1 / 0.6, 1 / 0.4, 0, 3, 1.5, 4, 4 / 3, 0, 2, 2)
  t2$init_prediction <- c(0, 0, 0, 7, 0.2, -0.8, 0.3, 0.15, 0, 5, 5)
  m <- general_trees_model(list(t2), n_features = 2)
  clean <- general_trees_model(list(clean_tree), n_features = 2)
  expect_equal(m$trees[[1]]$value, clean$trees[[1]]$value)
  expect_equal(m$trees[[1]]$cover, clean$trees[[1]]$cover / 10)
})

test_that("a tree reaching the checks with unreachable nodes is refused, naming a node", {
  expect_error(mivra:::check_general_tree(dirty_tree, 4, 2),
               "Tree 4: node 3 is not reachable from the root")
  cyclic <- clean_tree
  cyclic$children_left[7] <- 6
  cyclic$children_right[7] <- 5
  expect_error(general_trees_model(list(cyclic), n_features = 2),
               "Tree 1: every node needs exactly one parent")
})
