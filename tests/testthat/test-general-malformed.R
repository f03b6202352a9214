# Trees, tables and inputs that must be refused with an R error before any
# traversal. The base tree: node 0 splits on feature 0, node 2 on feature 1.
#        0
#      /   \
#     1     2
#          / \
#         3   4
good_tree <- function() {
  list(children_left = c(1L, -1L, 3L, -1L, -1L), children_right = c(2L, -1L, 4L, -1L, -1L),
       feature = c(0L, -2L, 1L, -2L, -2L), feature_uniq = c(0L, 1L),
       threshold = c(0.5, 0, 0.5, 0, 0), sample_weight = c(1, 0.5, 0.5, 0.4, 0.6),
       init_prediction = c(0, 1, 0, 2, 3), default_left = c(TRUE, FALSE, FALSE, TRUE, TRUE),
       xgboost_split = FALSE, max_depth = 2L, node_count = 5L)
}
x3 <- matrix(c(0, 1, 1, 0, 1, 0), 3, 2)
tabs2 <- general_tables(2)

with_key <- function(key, value) {
  t <- good_tree()
  t[key] <- list(value)
  t
}

test_that("malformed trees give an R error naming the problem", {
  cases <- list(
    list(tree = good_tree()[names(good_tree()) != "children_left"],
         msg = "Index out of bounds: [index='children_left']."),
    list(tree = good_tree()[names(good_tree()) != "node_count"],
         msg = "Index out of bounds: [index='node_count']."),
    list(tree = unname(good_tree()), msg = "Object was created without names."),
    list(tree = with_key("feature", letters[1:5]), msg = "Not compatible with requested type"),
    list(tree = with_key("threshold", list(1, 2)), msg = "Not compatible with requested type"),
    list(tree = with_key("max_depth", c(2L, 3L)), msg = "Expecting a single value: [extent=2]."),
    list(tree = with_key("xgboost_split", logical(0)), msg = "Expecting a single value: [extent=0]."),
    list(tree = with_key("node_count", 0L), msg = "Bad node_count=0"),
    list(tree = with_key("node_count", 6L), msg = "children_left has 5 entries, fewer than node_count=6"),
    list(tree = with_key("sample_weight", c(1, 2, 3)), msg = "sample_weight has 3 entries"),
    list(tree = with_key("default_left", TRUE), msg = "default_left has 1 entries"),
    list(tree = with_key("init_prediction", numeric(0)), msg = "init_prediction has 0 entries"),
    list(tree = with_key("feature", c(0L, -2L, 2L, -2L, -2L)),
         msg = "Bad split_feature=2 at node v=2 (x.size=2)"),
    list(tree = with_key("feature", c(-1L, -2L, 1L, -2L, -2L)),
         msg = "Bad split_feature=-1 at node v=0 (x.size=2)"),
    # Reported in depth-first order: node 2 (reached) before node 1's index.
    list(tree = with_key("feature", c(0L, 7L, 9L, -2L, -2L)),
         msg = "Bad split_feature=9 at node v=2 (x.size=2)"),
    list(tree = with_key("children_right", c(2L, -1L, 5L, -1L, -1L)),
         msg = "Bad child index 5 at node v=2 (node_count=5)"),
    list(tree = with_key("children_right", c(-1L, -1L, 4L, -1L, -1L)),
         msg = "Bad child index -1 at node v=0"),
    list(tree = with_key("children_left", c(1L, -1L, 0L, -1L, -1L)),
         msg = "node v=0 is reached twice"),
    list(tree = with_key("children_left", c(1L, -1L, 2L, -1L, -1L)),
         msg = "node v=2 is reached twice"),
    list(tree = with_key("children_right", c(2L, -1L, 3L, -1L, -1L)),
         msg = "node v=3 is reached twice"),
    list(tree = with_key("max_depth", 1L),
         msg = "the path through node v=2 has more than max_depth=1 splits"),
    list(tree = with_key("max_depth", -1L), msg = "more than max_depth=-1 splits"),
    list(tree = with_key("feature_uniq", c(0L, 2L)), msg = "Bad feature_uniq[1]=2 (x.size=2)"),
    list(tree = with_key("feature_uniq", c(-3L, 1L)), msg = "Bad feature_uniq[0]=-3"),
    list(tree = with_key("feature_uniq", c(1L, 0L, 1L)), msg = "feature 1 is listed twice"),
    list(tree = with_key("feature_uniq", NA_integer_), msg = "Bad feature_uniq[0]=-2147483648"),
    # An unreachable internal node (5) still enters the path patterns.
    list(tree = modifyList(good_tree(), list(
      children_left = c(1L, -1L, 3L, -1L, -1L, 0L), children_right = c(2L, -1L, 4L, -1L, -1L, 1L),
      feature = c(0L, -2L, 1L, -2L, -2L, 4L), threshold = c(0.5, 0, 0.5, 0, 0, 0),
      sample_weight = rep(1, 6), init_prediction = 1:6, default_left = rep(TRUE, 6),
      node_count = 6L)), msg = "Bad split_feature=4 at node v=5 (x.size=2)")
  )
  for (cs in cases) {
    expect_error(native("_mivra_T2", x3, cs$tree, tabs2$V, tabs2$Z, FALSE), cs$msg, fixed = TRUE)
    # The product-tree routine validates trees by the same code.
    expect_error(native("_mivra_T2_ol2d", x3, cs$tree, tabs2$V, tabs2$Z, FALSE), cs$msg,
                 fixed = TRUE)
    # The same checks guard the loss routine, also for a zero-row x.
    expect_error(native("_mivra_loss_treeshap", x3[0, , drop = FALSE], numeric(0), cs$tree,
                        tabs2$V, tabs2$Z, matrix(0, 0, 2), 1), cs$msg, fixed = TRUE)
  }
  # R keeps running and the good tree still works.
  expect_identical(dim(native("_mivra_T2", x3, good_tree(), tabs2$V, tabs2$Z, FALSE)), c(3L, 2L))
})

test_that("tables smaller than the tree's feature count are refused", {
  for (n in 0:1) {
    small <- general_tables(n)
    expect_error(native("_mivra_T2", x3, good_tree(), small$V, tabs2$Z, FALSE),
                 sprintf("Table V is %dx%d, too small for a tree with 2 features", n + 1, n),
                 fixed = TRUE)
    expect_error(native("_mivra_T2", x3, good_tree(), tabs2$V, small$Z, FALSE),
                 sprintf("Table Z is %dx%d", n + 1, n), fixed = TRUE)
  }
  # Enough rows but too few columns.
  expect_error(native("_mivra_T2", x3, good_tree(), tabs2$V[, 1, drop = FALSE], tabs2$Z, FALSE),
               "Table V is 3x1", fixed = TRUE)
  # A tree without features needs one row and no column.
  leaf <- list(children_left = -1L, children_right = -1L, feature = 0L, feature_uniq = integer(0),
               threshold = 0, sample_weight = 1, init_prediction = 1, max_depth = 0L,
               node_count = 1L)
  t0 <- general_tables(0)
  expect_identical(native("_mivra_T2", x3, leaf, t0$V, t0$Z, FALSE), matrix(0, 3, 2))
  expect_error(native("_mivra_T2", x3, leaf, t0$V[0, , drop = FALSE], t0$Z, FALSE), "Table V is 0x0")
  leaf$max_depth <- -1L
  expect_error(native("_mivra_T2", x3, leaf, t0$V, t0$Z, FALSE),
               "the path to node v=0 has more than max_depth=-1 splits", fixed = TRUE)
})

test_that("the loss routine refuses y and S of the wrong shape", {
  S <- matrix(1, 3, 2)
  expect_error(native("_mivra_loss_treeshap", x3, c(1, 2), good_tree(), tabs2$V, tabs2$Z, S, 1),
               "Bad y: 2 values for 3 rows of x", fixed = TRUE)
  expect_error(native("_mivra_loss_treeshap", x3, c(1, 2, 3), good_tree(), tabs2$V, tabs2$Z,
                      S[, 1, drop = FALSE], 1), "Bad S: 3x1, but x is 3x2", fixed = TRUE)
  expect_error(native("_mivra_loss_treeshap", x3, c(1, 2, 3), good_tree(), tabs2$V, tabs2$Z,
                      matrix(1, 4, 2), 2), "Bad S: 4x2", fixed = TRUE)
  expect_error(native("_mivra_T2", c(1, 2), good_tree(), tabs2$V, tabs2$Z, FALSE), "Not a matrix.",
               fixed = TRUE)
})
