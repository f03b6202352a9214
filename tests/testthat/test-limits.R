# Sizes that would allocate without bound are refused before any work.

test_that("claimed sizes beyond the limits are refused with the limit named", {
  leaf <- list(children_left = -1L, children_right = -1L, feature = -1L, threshold = 0,
               value = 1, cover = 1)
  expect_error(general_trees_model(list(leaf), 1e9), "claims 1000000000 features; at most 10000000")
  expect_error(mivra_tables(5000), "at most 2000")
  expect_length(mivra_tables(3)$V[1, ], 3)
})
