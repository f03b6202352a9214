# The engine's per-leaf kernel for symmetric trees, against the engine on the
# same trees as general trees, the symmetric reference routines and
# brute-force Shapley values.

# Depth-4 trees over p features on a grid of float borders; leaf covers
# summed into their parents (as CatBoost's are), or one cover per node.
symmetric_case <- function(seed, p = 5, trees = 12, depth = 4, n = 1500, nan = TRUE,
                           consistent = TRUE, grid = round(seq(-1.5, 1.5, by = 0.25), 2)) {
  set.seed(seed)
  leaf_covers <- if (consistent) 2L^depth else 2L^(depth + 1L) - 1L
  model <- symmetric_trees_model(
    lapply(seq_len(trees), function(t) {
      sym_tree(sample.int(p, depth, replace = TRUE) - 1L, sample(grid, depth, replace = TRUE),
               round(rnorm(2L^depth), 3), runif(leaf_covers, 1, 20))
    }),
    p, base_score = 0.4, nan_right = rep_len(c(TRUE, FALSE), p))
  x <- matrix(round(rnorm(n * p), 2), n)
  if (nan) x[sample(length(x), n %/% 4)] <- NA
  list(model = model, x = x, y = rnorm(n))
}

# The three verbs; `trees` is an option of the loss verbs only.
verbs <- function(model, x, y, ..., trees = NULL) {
  list(rsq = mivra_rsq(model, x, y, ..., trees = trees),
       loss = mivra_loss(model, x, y, ..., trees = trees), shap = mivra_shap(model, x, ...))
}

# The verbs on the model against the verbs on its general conversion.
expect_same_verbs <- function(model, x, y, ...) {
  want <- verbs(symmetric_as_general(model), mivra:::symmetric_input(model, x), y, ...)
  got <- verbs(model, x, y, ...)
  tol <- 1e-10
  expect_equal(got$rsq$loss_sum, want$rsq$loss_sum, tolerance = tol)
  expect_equal(got$rsq$loss_sumsq, want$rsq$loss_sumsq, tolerance = tol)
  expect_equal(got$rsq$model_rsq, want$rsq$model_rsq, tolerance = tol)
  expect_equal(unclass(got$loss), unclass(want$loss), tolerance = tol)
  expect_equal(unclass(got$shap)[, ], unclass(want$shap)[, ], tolerance = tol)
  expect_equal(attr(got$shap, "baseline"), attr(want$shap, "baseline"), tolerance = 1e-12)
}

test_that("symmetric trees take the per-leaf kernel unless sampling or a kernel is asked for", {
  case <- symmetric_case(1)
  plan <- mivra_plan(case$model, case$x, case$y, threads = 1)
  expect_identical(unique(plan$kernel), "symmetric")
  expect_identical(unique(mivra_plan(case$model, case$x, threads = 1)$kernel), "symmetric")
  # However few the rows, so that row chunks take the same kernels.
  expect_identical(unique(mivra_plan(case$model, case$x[1:2, ], threads = 1)$kernel), "symmetric")
  sampled <- mivra_plan(case$model, case$x, case$y, threads = 1, method = "sampled")
  expect_identical(unique(sampled$kernel), "sampled")
  forced <- mivra:::engine_run(case$model, case$x, case$y, kernel = "pairs", dry_run = TRUE,
                               progress = FALSE)
  expect_true(all(forced$kernel == 1L))
})

test_that("the per-leaf kernel equals the general kernels on the same trees", {
  cases <- list(
    list(seed = 2, args = list(threads = 1)),
    list(seed = 3, args = list(threads = 2, trees = "symmetric")),
    list(seed = 4, args = list(threads = 2, groups = list(ab = c(1, 2), de = c(4, 5)))),
    list(seed = 5, args = list(threads = 1, groups = list(ace = c(1, 3, 5)), trees = "symmetric")),
    list(seed = 6, args = list(threads = 2), consistent = FALSE))
  for (cs in cases) {
    case <- symmetric_case(cs$seed, consistent = !isFALSE(cs$consistent))
    do.call(expect_same_verbs, c(list(case$model, case$x, case$y), cs$args))
  }
})

test_that("the per-leaf kernel and the general kernels agree within one engine call", {
  case <- symmetric_case(7)
  for (sq in c(FALSE, TRUE)) {
    y <- if (sq) case$y
    auto <- mivra:::engine_run(case$model, case$x, y, shap = TRUE, row_loss = sq, progress = FALSE)
    pairs <- mivra:::engine_run(case$model, case$x, y, shap = TRUE, row_loss = sq, progress = FALSE,
                                kernel = if (sq) "pairs" else "subsets")
    expect_true(any(auto$kernel == 6L))
    expect_false(any(pairs$kernel == 6L))
    expect_equal(auto$shap, pairs$shap, tolerance = 1e-10)
    expect_equal(auto$row_loss, pairs$row_loss, tolerance = 1e-10)
    expect_identical(auto$prediction, pairs$prediction)
  }
})

test_that("infinite borders and features split at many borders route as general trees", {
  # Missing values at +-Inf borders, going right (feature 1) or left.
  case <- symmetric_case(12, p = 2, trees = 6)
  for (t in 1:4) {
    case$model$trees[[t]]$threshold[1] <- c(Inf, -Inf, Inf, -Inf)[t]
    case$model$trees[[t]]$feature[1] <- t %/% 3L
  }
  expect_same_verbs(case$model, case$x, case$y, threads = 2)
  # Over 255 distinct borders on one feature.
  case <- symmetric_case(13, p = 1, trees = 120, grid = round(seq(-2, 2, length.out = 400), 4))
  expect_gt(length(unique(unlist(lapply(case$model$trees, function(t) t$threshold[1:15])))), 255)
  expect_same_verbs(case$model, case$x, case$y, threads = 2)
})

test_that("empty subtrees (zero covers) follow the general engine's convention", {
  case <- symmetric_case(8, trees = 4, depth = 3, consistent = FALSE)
  # Node 1 and its subtree are empty; node 5 has one empty child.
  for (t in 1:2) {
    cover <- case$model$trees[[t]]$n_node_samples
    cover[c(2, 4, 5, 8:11)] <- 0
    cover[12] <- 0
    case$model$trees[[t]]$n_node_samples <- cover
  }
  expect_same_verbs(case$model, case$x, case$y, threads = 2)
})

test_that("results do not depend on threads, blocks or chunks", {
  case <- symmetric_case(9, n = 2600)
  one <- list(rsq = mivra_rsq(case$model, case$x, case$y, threads = 1),
              shap = mivra_shap(case$model, case$x, threads = 1))
  expect_identical(list(rsq = mivra_rsq(case$model, case$x, case$y, threads = 2, chunks = 3),
                        shap = mivra_shap(case$model, case$x, threads = 2, chunks = 3)), one)
  small <- mivra:::engine_run(case$model, case$x, case$y, shap = TRUE, block_rows = 96L,
                              threads = 2, progress = FALSE)
  expect_identical(small$loss_sum, unname(one$rsq$loss_sum))
  expect_identical(small$shap, unclass(one$shap)[, ], ignore_attr = TRUE)
})

test_that("the verbs equal the symmetric reference routines", {
  case <- symmetric_case(10, nan = FALSE)
  m <- case$model
  input <- mivra:::symmetric_input(m, case$x)
  shap <- mivra_shap(m, case$x, threads = 2)
  expect_equal(unclass(shap)[, ], t0_matrix(input, m$trees), tolerance = 1e-12,
               ignore_attr = TRUE)
  # The routines replay the trees as they are from the base value; on the
  # trees less their expectations, from the model's expectation, they give
  # the sequential rule.
  replayed <- mivra:::engine_run(m, case$x, case$y, threads = 2, trees = "replay", progress = FALSE)
  ref <- r2_fast(input, case$y, m$trees, m$base_score, with_sd = TRUE)
  expect_equal(replayed$loss_sum, ref$loss_sum, tolerance = 1e-12)
  expect_equal(replayed$loss_sumsq, ref$loss_sumsq, tolerance = 1e-12)
  rsq <- mivra_rsq(m, case$x, case$y, threads = 2)
  centred <- centred_symmetric(m$trees, m$base_score)
  ref <- r2_fast(input, case$y, centred$trees, centred$base_value, with_sd = TRUE)
  expect_equal(unname(rsq$loss_sum), ref$loss_sum, tolerance = 1e-12)
  expect_equal(unname(rsq$loss_sumsq), ref$loss_sumsq, tolerance = 1e-12)
  expect_equal(rsq$SST, ref$SST)
  expect_equal(rsq$model_rsq, 1 - sum((case$y - predict(m, case$x))^2) / rsq$SST, tolerance = 1e-12)
})

test_that("the verbs equal brute-force Shapley values on small trees", {
  set.seed(11)
  trees <- lapply(1:3, function(t) random_sym_tree(3, 3, c(-0.5, 0, 0.25, 0.5)))
  # random_sym_tree draws a cover per node: parents as their children's sums.
  trees <- lapply(trees, function(tr) {
    sym_tree(tr$feature[1:3 * 0 + c(1, 2, 4)], tr$threshold[c(1, 2, 4)],
             tr$value[8:15], tr$n_node_samples[8:15])
  })
  model <- symmetric_trees_model(trees, 3, base_score = 0.1)
  x <- matrix(round(runif(60, -1, 1), 2), 20)
  x[x == 0] <- 0.01
  y <- rnorm(20)
  input <- mivra:::as_float32(x)
  expect_equal(unclass(mivra_shap(model, x))[, ], oracle_t0_matrix(input, trees),
               tolerance = 1e-12, ignore_attr = TRUE)
  centred <- centred_symmetric(trees, 0.1)
  expect_equal(unclass(mivra_loss(model, x, y))[, ],
               oracle_share_matrix(input, y, centred$trees, centred$base_value),
               tolerance = 1e-12, ignore_attr = TRUE)
  replayed <- mivra:::engine_run(model, x, y, row_loss = TRUE, trees = "replay", progress = FALSE)
  expect_equal(replayed$row_loss, oracle_share_matrix(input, y, trees, 0.1), tolerance = 1e-12,
               ignore_attr = TRUE)
})
