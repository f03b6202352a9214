# xgboost's own TreeSHAP (pred_contribs) as a peer, on 50 trees of depth <= 6
# trained on 242 rows of the diabetes data and explaining the 200 held-out
# rows; the fixtures come from tools/make_xgb_fixtures.py.

test_that("the converted trees route every fixture row to xgboost's leaf", {
  skip_if_not_installed("jsonlite")
  fx <- read_xgb_fixture()
  expect_length(fx$trees, 50)
  expect_identical(dim(fx$x), c(200L, 10L))
  expect_identical(as_single(fx$x), c(fx$x))
  leaves <- sapply(fx$trees, function(tree) apply(fx$x, 1, function(r) leaf_of(tree, r) - 1L))
  expect_identical(leaves, fx$leaf)
  # Held-out rows sit exactly on thresholds: taken unchanged, the thresholds
  # would send those rows left where xgboost sends them right.
  unshifted <- read_xgb_fixture(threshold_map = as_single)$trees
  misrouted <- sum(sapply(unshifted, function(tree) apply(fx$x, 1, function(r) leaf_of(tree, r) - 1L)) != fx$leaf)
  expect_gt(misrouted, 0)
  per_tree <- sapply(fx$trees, function(tree) tree_output(tree, fx$x))
  expect_equal(rowSums(per_tree) + fx$base_score, fx$prediction, tolerance = 1e-6)
})

test_that("summed over the trees the values match xgboost's pred_contribs", {
  skip_if_not_installed("jsonlite")
  fx <- read_xgb_fixture()
  phi <- Reduce(`+`, lapply(fx$trees, function(tree) treeshap(fx$x, tree)))
  expect_identical(dim(phi), c(200L, 10L))
  expect_lt(max(abs(phi - fx$contribs[, 1:10])), 1e-4)
  expect_lt(max(abs(rowSums(phi) + fx$contribs[, 11] - fx$prediction)), 1e-4)
  # The bias column is the base score plus each tree's cover-weighted mean.
  expect_lt(abs(fx$contribs[1, 11] - fx$base_score - sum(sapply(fx$trees, expected_output))), 1e-6)
})
