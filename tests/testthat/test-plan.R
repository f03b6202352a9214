# The plan: how each tree would be computed and what it would cost, without
# doing the work; it makes the choices the run makes.

test_that("the plan names each tree's kernel as the run chooses it, with estimated seconds", {
  set.seed(91)
  x <- random_engine_x(300, 30)
  y <- rnorm(300)
  small <- random_engine_model(trees = 3, p = 30, leaves = 8)
  deep <- general_trees_model(c(small$trees, list(random_engine_tree(30, 600))), 30)
  plan <- mivra_plan(deep, x, y, threads = 1)
  expect_s3_class(plan, "mivra_plan")
  expect_identical(plan$tree, 1:4)
  expect_identical(plan$kernel[4], "sampled")
  expect_true(all(plan$kernel[1:3] %in% c("pairs", "subsets")))
  expect_true(all(is.finite(plan$seconds) & plan$seconds > 0))
  expect_equal(attr(plan, "seconds"), sum(plan$seconds))
  # The run samples the tree the plan samples.
  run <- mivra_rsq(deep, x, y, pairs = 1, threads = 1)
  expect_equal(run$sampled_trees, sum(plan$kernel == "sampled"))
  # Exact squares of the deep tree cost far more than sampling them.
  exact <- mivra_plan(deep, x, y, method = "exact", threads = 1)
  expect_false("sampled" %in% exact$kernel)
  expect_gt(exact$seconds[4], 4 * plan$seconds[4])
  # Without y, TreeSHAP only; two threads halve the estimate.
  shap <- mivra_plan(deep, x, threads = 1)
  expect_identical(unique(shap$kernel), "paths")
  expect_equal(attr(mivra_plan(deep, x, threads = 2), "seconds"), attr(shap, "seconds") / 2)
  expect_output(print(plan), "Plan of R-squared on 300 rows, 1 threads: about")
  expect_output(print(shap), "paths 4")
})

test_that("the plan reads symmetric models and refuses what is not a model", {
  set.seed(92)
  sym <- symmetric_trees_model(list(random_sym_tree(3, 4, c(-0.5, 0, 0.5))), 4)
  x <- matrix(rnorm(40), 10, 4)
  plan <- mivra_plan(sym, x, rnorm(10))
  expect_identical(nrow(plan), 1L)
  expect_error(mivra_plan(list(), x), class = "mivra_unsupported_error")
  expect_error(mivra_plan(sym, x, foo = 1), "Unknown argument")
})

test_that("the plan of interactions makes every tree exact, costs more, and refuses what the call refuses", {
  set.seed(93)
  x <- random_engine_x(200, 14)
  y <- rnorm(200)
  small <- random_engine_model(trees = 3, p = 14, leaves = 8)
  deep <- general_trees_model(c(small$trees, list(random_engine_tree(14, 300))), 14)
  plan <- mivra_plan(deep, x, y, threads = 1)
  inter <- mivra_plan(deep, x, y, threads = 1, interactions = TRUE)
  expect_false("sampled" %in% inter$kernel)
  expect_gt(attr(inter, "seconds"), attr(plan, "seconds"))
  expect_output(print(inter), "Plan of R-squared interactions on 200 rows")
  shap <- mivra_plan(deep, x, threads = 1)
  shap_inter <- mivra_plan(deep, x, threads = 1, interactions = TRUE)
  expect_gt(attr(shap_inter, "seconds"), attr(shap, "seconds"))
  expect_error(mivra_plan(deep, x, y, interactions = TRUE, method = "sampled"),
               class = "mivra_unsupported_error")
  withr::with_options(list(mivra.interactions_memory = 1000), {
    expect_error(mivra_plan(deep, x, interactions = TRUE), class = "mivra_resource_error")
  })
  expect_error(mivra_plan(deep, x, interactions = NA), class = "mivra_argument_error")
})
