# One small tree in both list layouts: node tables with covers, and the
# squared-prediction layout (sample_weight = 1 / branch probability,
# init_prediction = leaf value x reach probability).
tree_tables <- list(
  children_left = c(1, 3, 5, -1, -1, -1, -1), children_right = c(2, 4, 6, -1, -1, -1, -1),
  feature = c(0, 1, 0, -1, -1, -1, -1), threshold = c(0.5, 0.2, 0.8, 0, 0, 0, 0),
  value = c(0, 0, 0, 1, -2, 3, 0.5), cover = c(10, 6, 4, 2, 4, 1, 3),
  default_left = c(TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE))
reach <- c(1, 0.6, 0.4, 0.2, 0.4, 0.1, 0.3)
tree_t2 <- list(
  children_left = tree_tables$children_left, children_right = tree_tables$children_right,
  feature = tree_tables$feature, feature_uniq = c(0, 1), threshold = tree_tables$threshold,
  sample_weight = c(1, 1 / 0.6, 1 / 0.4, 3, 1.5, 4, 4 / 3),
  init_prediction = ifelse(tree_tables$children_left < 0, tree_tables$value * reach, 0),
  default_left = tree_tables$default_left, max_depth = 2, node_count = 7)

list_rows <- function() {
  set.seed(9)
  x <- cbind(a = round(runif(60), 1), b = round(runif(60), 1))
  x[c(4, 9), 1] <- NA
  x
}

test_that("both list layouts give the same model and the same results", {
  x <- list_rows()
  y <- rnorm(nrow(x))
  m1 <- general_trees_model(list(tree_tables, tree_tables), n_features = 2, base_score = 0.3,
                            scale = c(1, 0.5), feature_names = c("a", "b"))
  m2 <- general_trees_model(list(tree_t2, tree_tables), n_features = 2, base_score = 0.3,
                            scale = c(1, 0.5), feature_names = c("a", "b"))
  expect_equal(m2$trees[[1]]$cover, m1$trees[[1]]$cover / 10)
  expect_equal(mivra_shap(m1, x), mivra_shap(m2, x), tolerance = 1e-12)
  r1 <- mivra_rsq(m1, x, y)
  expect_equal(r1$rsq, mivra_rsq(m2, x, y)$rsq, tolerance = 1e-12)
  # the spread follows from the per-row shares
  loss <- mivra_loss(m1, x, y)
  n <- nrow(x)
  expect_equal(unname(r1$se), unname(sqrt(pmax(0, (colSums(loss^2) - colSums(loss)^2 / n) / (n - 1)) * n) / r1$SST))
  expect_output(print(r1), "Shapley decomposition of R-squared over 2 features \\(n = 60\\)")
  expect_identical(as.data.frame(r1)$feature, c("a", "b"))
})

test_that("missing values follow default_left in every route", {
  x <- list_rows()
  m <- general_trees_model(list(tree_tables), n_features = 2, feature_names = c("a", "b"))
  # row 4 has NA at the root feature: default_left sends it to node 1
  leaf_value <- function(a, b) {
    if (is.na(a) || a <= 0.5) { if (b <= 0.2) 1 else -2 } else { if (a <= 0.8) 3 else 0.5 }
  }
  ref <- mapply(leaf_value, x[, 1], x[, 2])
  expect_equal(predict(m, x), ref)
  s <- mivra_shap(m, x)
  expect_equal(unname(rowSums(s)) + attr(s, "baseline"), ref, tolerance = 1e-12)
  expect_equal(attr(s, "baseline"), 0.2 * 1 + 0.4 * -2 + 0.1 * 3 + 0.3 * 0.5)
})

test_that("malformed trees are refused with a message naming the tree", {
  bad <- tree_tables
  bad$children_left[2] <- 9
  expect_error(general_trees_model(list(tree_tables, bad), n_features = 2),
               "Tree 2: children must be node indices")
  bad <- tree_tables
  bad$feature[1] <- 5
  expect_error(general_trees_model(list(bad), n_features = 2), "Tree 1: split features must lie in 0..1")
  bad <- tree_tables
  bad$children_right[3] <- 1
  expect_error(general_trees_model(list(bad), n_features = 2), "exactly one parent")
  expect_error(general_trees_model(list(tree_tables), n_features = 2, feature_names = c("a", "a")),
               "distinct names")
})

test_that("per-row shares agree with the per-pair loss routine", {
  x <- list_rows()
  y <- rnorm(nrow(x))
  m <- general_trees_model(list(tree_tables), n_features = 2, base_score = 0.3, scale = 0.5,
                           feature_names = c("a", "b"))
  tabs <- mivra:::mivra_tables(2)
  shap <- unname(mivra_shap(m, x)) / 0.5
  via_pairs <- native("_mivra_loss_treeshap", x, y - 0.3, tree_t2, tabs$V, tabs$Z, shap, 0.5)
  expect_equal(unname(unclass(mivra_loss(m, x, y))), via_pairs, tolerance = 1e-12)
})
