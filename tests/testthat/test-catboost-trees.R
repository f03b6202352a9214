# Malformed trees: each is rejected before any array or column of x is read.
t0_message <- "Fast CatBoost T0 currently supports regression with symmetric numeric trees."
r2_message <- "Leaf-cached CatBoost MIVRA baseline supports symmetric numeric trees only."
depth_message <- "Invalid CatBoost symmetric-tree depth."
incomplete <- "Fast CatBoost MIVRA requires a complete symmetric numeric tree."
bad_split <- "CatBoost split feature or threshold is invalid for the supplied x."
not_shared <- "Fast CatBoost MIVRA requires one shared split per level."

spoil <- function(tree, ...) modifyList(tree, list(...))

test_that("both routines reject malformed trees with their messages", {
  good <- sym_tree(c(1L, 0L), c(0.5, 1), c(1, 2, 3, 4), c(1, 2, 3, 4))
  x <- cbind(c(0.2, 0.9, 2), c(1, 0, 3))
  y <- c(1, 2, 4)
  cases <- list(
    list(spoil(good, node_count = 6L), "own"),
    list(spoil(good, node_count = NA_integer_), "own"),
    list(spoil(good, max_depth = NA_integer_), "own"),
    list(spoil(good, max_depth = -3L), "own"),
    list(spoil(good, max_depth = 1000L), "own"),
    list(spoil(good, max_depth = -1L, node_count = 0L), depth_message),
    list(spoil(good, max_depth = 30L, node_count = .Machine$integer.max), depth_message),
    list(spoil(good, value = c(0, 0, 0, 1, 2, 3)), incomplete),
    list(spoil(good, children_left = integer(0)), incomplete),
    list(spoil(good, n_node_samples = 1), incomplete),
    list(spoil(good, feature = c(2L, 0L, 0L, -2L, -2L, -2L, -2L)), bad_split),
    list(spoil(good, feature = c(1L, -1L, -1L, -2L, -2L, -2L, -2L)), bad_split),
    list(spoil(good, children_left = c(1L, 3L, 3L, -1L, -1L, -1L, -1L)), not_shared),
    list(spoil(good, children_right = c(2L, 4L, 60L, -1L, -1L, -1L, -1L)), not_shared),
    list(spoil(good, children_left = c(-1L, -1L, -1L, -1L, -1L, -1L, -1L)), not_shared))
  for (case in cases) {
    model <- list(good, case[[1]])
    t0_want <- if (case[[2]] == "own") t0_message else case[[2]]
    r2_want <- if (case[[2]] == "own") r2_message else case[[2]]
    expect_error(t0_matrix(x, model), t0_want, fixed = TRUE)
    expect_error(r2_cached(x, y, model), r2_want, fixed = TRUE)
  }
  # Longer arrays, other features at later nodes of a level and non-finite
  # thresholds are not read past the level's first node and are accepted.
  relaxed <- spoil(good, value = c(good$value, 99), threshold = c(0.5, 1, NaN, 1, 1, 1, 1),
                   feature = c(1L, 0L, 7L, -2L, -2L, -2L, -2L))
  expect_identical(t0_matrix(x, list(relaxed)), t0_matrix(x, list(good)))
})

test_that("tree lists that cannot be read give the reader's messages", {
  good <- sym_tree(0L, 0.5, c(1, 3), c(4, 6))
  x <- cbind(c(0.2, 0.9))
  cases <- list(
    list(good[setdiff(names(good), c("value", "max_depth"))], "Index out of bounds: [index='value']."),
    list(unname(good), "Object was created without names."),
    list(spoil(good, feature = c("a", "b", "c")), "Not compatible with requested type: [type=character; target=integer]."),
    list(spoil(good, threshold = list(1, 2, 3)), "Not compatible with requested type"),
    list(spoil(good, max_depth = c(1L, 1L)), "Expecting a single value: [extent=2]."),
    list(spoil(good, node_count = integer(0)), "Expecting a single value: [extent=0]."),
    list(c(1, 2, 3), "Object was created without names."))
  for (case in cases) {
    expect_error(t0_matrix(x, list(case[[1]])), case[[2]], fixed = TRUE)
    expect_error(r2_cached(x, c(1, 4), list(case[[1]])), case[[2]], fixed = TRUE)
  }
  expect_error(t0_matrix(c(0.2, 0.9), list(good)), "Not a matrix.", fixed = TRUE)
})
