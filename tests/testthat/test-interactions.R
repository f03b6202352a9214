# Interaction shares of R-squared (mivra_rsq(interactions = TRUE)): the
# Shapley interaction matrices of the shares' own games, against brute
# force by enumeration of subsets, and the invariances and refusals.

test_that("the squared error's tree games match brute force under both rules", {
  set.seed(11)
  cases <- list(
    list(rule = "sequential", model = random_engine_model(trees = 3, p = 4, leaves = 6)),
    list(rule = "symmetric", model = random_engine_model(trees = 3, p = 4, leaves = 7, zero_cover = TRUE)),
    list(rule = "sequential", model = random_engine_model(trees = 2, p = 3, leaves = 5, rule = "float_lt")),
    # Category sets on feature 2.
    list(rule = "symmetric", model = general_trees_model(
      lapply(1:3, function(t) random_engine_tree(3, 6, set_features = 1L)), 3, base_score = -0.2))
  )
  for (case in cases) {
    p <- case$model$n_features
    x <- random_engine_x(25, p)
    y <- rnorm(25)
    r <- mivra_rsq(case$model, x, y, trees = case$rule, interactions = TRUE, threads = 1)
    expect_interactions_like(r, brute_interactions(case$model, x, y, case$rule))
    # The interactions ride along: the shares are those of a plain call.
    expect_identical(r$rsq, mivra_rsq(case$model, x, y, trees = case$rule, threads = 1)$rsq)
  }
})

test_that("log-loss games of a binary classifier and the whole-model game match brute force", {
  set.seed(12)
  logit <- random_logit_model(trees = 3, p = 4, leaves = 6, rule = "le", zero_cover = FALSE)
  x <- random_engine_x(30, 4)
  y <- rbinom(30, 1, 0.4)
  r <- suppressWarnings(mivra_rsq(logit, x, y, trees = "sequential", interactions = TRUE))
  expect_interactions_like(r, brute_interactions(logit, x, y, "sequential", loss = plain_log_loss))
  rm <- suppressWarnings(mivra_rsq(logit, x, y, game = "model", method = "exact", interactions = TRUE))
  expect_interactions_like(rm, brute_model_interactions(logit, x, y, loss = plain_log_loss))

  model <- random_engine_model(trees = 3, p = 4, leaves = 6)
  yr <- rnorm(30)
  g <- mivra_rsq(model, x, yr, game = "model", method = "exact", interactions = TRUE)
  expect_interactions_like(g, brute_model_interactions(model, x, yr))
  # Products across trees interact in the whole-model game: two features
  # that never share a tree still do.
  apart <- general_trees_model(list(random_engine_tree(2, 3, features = 0L),
                                    random_engine_tree(2, 3, features = 1L)), 2, base_score = 0.2)
  x2 <- random_engine_x(30, 2)
  expect_equal(mivra_rsq(apart, x2, yr, interactions = TRUE)$interactions[1, 2], 0)
  expect_gt(abs(mivra_rsq(apart, x2, yr, game = "model", interactions = TRUE)$interactions[1, 2]), 1e-6)
})

test_that("symmetric trees give the interactions of the same trees as general trees", {
  set.seed(13)
  grid <- round(seq(-1.5, 1.5, by = 0.25), 2)
  model <- symmetric_trees_model(lapply(1:4, function(t) {
    sym_tree(sample.int(4, 3, replace = TRUE) - 1L, sample(grid, 3, replace = TRUE),
             round(rnorm(8), 3), runif(8, 1, 20))
  }), 4, base_score = 0.4, nan_right = c(TRUE, FALSE, TRUE, FALSE))
  x <- matrix(round(rnorm(200 * 4), 2), 200)
  x[sample(length(x), 50)] <- NA
  y <- rnorm(200)
  got <- mivra_rsq(model, x, y, interactions = TRUE, trees = "sequential")
  want <- mivra_rsq(symmetric_as_general(model), mivra:::symmetric_input(model, x), y,
                    interactions = TRUE, trees = "sequential")
  expect_equal(got$interactions, want$interactions, tolerance = 1e-10)
  expect_equal(got$interactions_se, want$interactions_se, tolerance = 1e-10)
})

test_that("a forest's interaction shares do not depend on the order of its trees or the level of y", {
  set.seed(14)
  model <- random_engine_model(trees = 5, p = 4, leaves = 8)
  x <- random_engine_x(300, 4)
  y <- rnorm(300)
  r <- mivra_rsq(model, x, y, trees = "symmetric", interactions = TRUE)
  reversed <- general_trees_model(rev(model$trees), 4, base_score = model$base_score,
                                  scale = rev(model$scale))
  expect_equal(mivra_rsq(reversed, x, y, trees = "symmetric", interactions = TRUE)$interactions,
               r$interactions, tolerance = 1e-12)
  moved <- model
  moved$base_score <- model$base_score + 1000
  shifted <- mivra_rsq(moved, x, y + 1000, trees = "symmetric", interactions = TRUE)
  expect_equal(shifted$interactions, r$interactions, tolerance = 1e-9)
  expect_equal(shifted$interactions_se, r$interactions_se, tolerance = 1e-9)
})

test_that("interactions are identical for any thread count, block size and chunks", {
  set.seed(15)
  model <- random_engine_model(trees = 4, p = 5, leaves = 9)
  x <- random_engine_x(2500, 5)
  y <- rnorm(2500)
  for (rule in c("sequential", "symmetric")) {
    one <- mivra_rsq(model, x, y, trees = rule, interactions = TRUE, threads = 1)
    two <- mivra_rsq(model, x, y, trees = rule, interactions = TRUE, threads = 2)
    expect_identical(two$interactions, one$interactions)
    expect_identical(two$interactions_se, one$interactions_se)
    future::plan(future::sequential)
    chunked <- mivra_rsq(model, x, y, trees = rule, interactions = TRUE, chunks = 3)
    expect_identical(chunked$interactions, one$interactions)
    expect_identical(chunked$interactions_se, one$interactions_se)
    xm <- mivra:::model_matrix(model, x)
    blocks <- mivra:::engine_run(model, xm, y, trees = rule, interactions = TRUE, block_rows = 40L,
                                 threads = 1)
    expect_identical(-blocks$interaction_sum / one$SST, unname(one$interactions))
  }
})

test_that("trees wider than the tables' 12 players match brute force, and agree with the tables when narrower", {
  set.seed(18)
  wide_tree <- random_engine_tree(13, 16)
  split <- wide_tree$children_left >= 0
  wide_tree$feature[split] <- sample(c(0:12, sample(0:12, sum(split) - 13)))  # every feature split on
  model <- general_trees_model(list(wide_tree, random_engine_tree(13, 5)), 13, base_score = 0.3,
                               scale = c(1, -0.5))
  x <- random_engine_x(3, 13)
  y <- rnorm(3)
  for (rule in c("sequential", "symmetric")) {
    r <- mivra_rsq(model, x, y, trees = rule, interactions = TRUE, threads = 1)
    expect_interactions_like(r, brute_interactions_by_tables(model, x, y, rule))
    # The shares of the pair kernels the programs ride on: those of a plain
    # call up to rounding (it may take the tables).
    expect_equal(r$rsq, mivra_rsq(model, x, y, trees = rule, threads = 1)$rsq, tolerance = 1e-12)
  }
  # Asking for the tables of such a tree is refused, naming the way out.
  expect_error(mivra:::engine_run(model, mivra:::model_matrix(model, x), y, interactions = TRUE,
                                  kernel = "subsets", threads = 1),
               "subset tables.*up to 12 players; tree 1 splits on 13.*\"pairs\"",
               class = "mivra_unsupported_error")
  # Narrower trees: the programs (kernel "pairs") agree with the tables, on
  # threshold splits and category sets (feature 2).
  narrow <- general_trees_model(c(random_engine_model(trees = 3, p = 6, leaves = 12)$trees,
                                  lapply(1:2, function(t) random_engine_tree(6, 10, set_features = 1L))),
                                6, base_score = 0.1)
  xn <- random_engine_x(200, 6)
  yn <- rnorm(200)
  xm <- mivra:::model_matrix(narrow, xn)
  for (rule in c("sequential", "symmetric")) {
    tables <- mivra:::engine_run(narrow, xm, yn, trees = rule, interactions = TRUE, kernel = "subsets")
    programs <- mivra:::engine_run(narrow, xm, yn, trees = rule, interactions = TRUE, kernel = "pairs")
    expect_equal(programs$interaction_sum, tables$interaction_sum, tolerance = 1e-12)
    expect_equal(programs$interaction_sumsq, tables$interaction_sumsq, tolerance = 1e-12)
  }
})

test_that("interactions refuse sampled trees, the symmetric log-loss rule and too much memory", {
  set.seed(16)
  model <- random_engine_model(trees = 2, p = 4, leaves = 6)
  x <- random_engine_x(20, 4)
  y <- rnorm(20)
  expect_error(mivra_rsq(model, x, y, method = "sampled", interactions = TRUE),
               "Interactions need exact trees.*method = \"exact\"", class = "mivra_unsupported_error")
  tree <- random_engine_tree(13, 30)
  split <- tree$children_left >= 0
  tree$feature[split] <- sample(rep_len(0:12, sum(split)))  # every feature split on
  wide <- general_trees_model(list(tree), 13)
  xw <- random_engine_x(20, 13)
  expect_error(mivra_rsq(wide, xw, y, interactions = TRUE, method = "sampled"),
               "Interactions need exact trees", class = "mivra_unsupported_error")
  expect_error(mivra_rsq(general_trees_model(list(tree), 21), random_engine_x(20, 21), y, game = "model",
                         interactions = TRUE),
               "whole-model game .* up to 20 players; this model has 21", class = "mivra_unsupported_error")
  # Groups of a wide tree's features: the tables again.
  groups <- split(colnames(xw), rep(1:4, length.out = 13))
  names(groups) <- paste0("g", 1:4)
  grouped <- mivra_rsq(wide, xw, y, interactions = TRUE, groups = groups, method = "exact")
  expect_equal(rowSums(grouped$interactions), grouped$rsq, tolerance = 1e-10)
  # The log-loss games take the tables only.
  wide_logit <- general_trees_model(list(tree), 13, link = "logit")
  expect_error(suppressWarnings(mivra_rsq(wide_logit, xw, rbinom(20, 1, 0.5), trees = "sequential",
                                          interactions = TRUE)),
               "log-loss .* up to 12 players; tree 1 splits on 13.*groups", class = "mivra_unsupported_error")
  logit <- random_logit_model(trees = 2, p = 4, leaves = 5, rule = "le", zero_cover = FALSE)
  expect_error(suppressWarnings(mivra_rsq(logit, x, rbinom(20, 1, 0.5), trees = "symmetric",
                                          interactions = TRUE)),
               "symmetric rule over trees", class = "mivra_unsupported_error")
  withr::with_options(list(mivra.interactions_memory = 1000), {
    expect_error(mivra_rsq(model, x, y, interactions = TRUE),
                 "need about .* beyond the limit of 1 kB.*fewer rows.*groups",
                 class = "mivra_resource_error")
  })
  withr::with_options(list(mivra.interactions_memory = -1), {
    expect_error(mivra_rsq(model, x, y, interactions = TRUE), "mivra.interactions_memory",
                 class = "mivra_argument_error")
  })
  expect_error(mivra_rsq(model, x, y, interactions = NA), "TRUE or FALSE",
               class = "mivra_argument_error")
  expect_error(as.data.frame(mivra_rsq(model, x, y), what = "interactions"),
               "interactions = TRUE", class = "mivra_argument_error")
})

test_that("print, as.data.frame, autoplot and plot present the interactions", {
  set.seed(17)
  model <- random_engine_model(trees = 3, p = 4, leaves = 6)
  x <- random_engine_x(60, 4)
  y <- rnorm(60)
  r <- mivra_rsq(model, x, y, interactions = TRUE)
  tab <- as.data.frame(r, what = "interactions")
  expect_named(tab, c("feature_1", "feature_2", "share", "se", "lower", "upper"))
  expect_equal(nrow(tab), 4 + 6)
  expect_equal(sum(tab$share), sum(r$rsq), tolerance = 1e-12)
  main <- is.na(tab$feature_2)
  expect_equal(tab$share[main], unname(diag(r$interactions)))
  pair <- !main & tab$feature_1 == "x1" & tab$feature_2 == "x3"
  expect_equal(tab$share[pair], 2 * r$interactions["x1", "x3"])
  expect_equal(tab$se[pair], 2 * r$interactions_se["x1", "x3"])
  expect_equal(tab$upper - tab$share, 1.96 * tab$se)
  out <- capture.output(print(r))
  strongest <- tab[!main, ][which.max(abs(tab$share[!main])), ]
  expect_true(any(grepl("Strongest interactions", out)))
  expect_true(any(grepl(paste0("^ *", strongest$feature_1, " +", strongest$feature_2, " "), out)))
  skip_if_not_installed("ggplot2")
  g <- ggplot2::autoplot(r, what = "interactions", top = 3)
  expect_s3_class(g, "ggplot")
  expect_equal(nrow(g$data), 9)
  # Ordered by share, largest first; the entries are the matrix's.
  kept <- levels(g$data$feature_2)
  expect_identical(kept, names(sort(r$rsq[kept], decreasing = TRUE)))
  expect_equal(g$data$entry, as.vector(r$interactions[kept, kept]))
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(r, what = "interactions"))
})
