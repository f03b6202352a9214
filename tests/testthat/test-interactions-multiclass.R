# Interaction shares of multiclass boosters: the multinomial round game of
# softmax models and the one-against-the-rest classes' binary log-loss
# games, against brute force by enumeration of subsets, their invariances
# and the refusals.

softmax_case <- function() {
  list(model = xgboost_model(fixture("xgb_multi_model.json")),
       x = read_fixture_matrix("xgb_multi_rows.csv"),
       y = utils::read.csv(fixture("xgb_multi_y.csv"))$y)
}

test_that("softmax rounds' interaction shares match enumeration of each round's game", {
  f <- softmax_case()
  rows <- 1:20
  x <- f$x[rows, ]
  y <- f$y[rows]
  r <- mivra_rsq(f$model, x, y, interactions = TRUE)
  expect_identical(r$sampled_trees, 0L)
  expect_interactions_like(r, brute_softmax_rounds(f$model, x, y, interactions = TRUE))
  # The interactions ride along: the shares are those of a plain call.
  expect_identical(r$rsq, mivra_rsq(f$model, x, y, method = "exact")$rsq)
  # A group of features is one player of every round.
  g <- mivra_rsq(f$model, x, y, groups = list(g = c("f0", "f2")), interactions = TRUE)
  expect_interactions_like(g, brute_softmax_rounds(f$model, x, y, players = list(c(1, 3), 2, 4),
                                                   interactions = TRUE))
})

test_that("softmax interaction shares do not depend on how a round's trees are listed, threads or chunks", {
  f <- softmax_case()
  m <- f$model
  listed <- rounds_reversed(m)
  a <- mivra_rsq(m, f$x, f$y, interactions = TRUE, threads = 1)
  b <- mivra_rsq(listed, f$x, f$y, interactions = TRUE, threads = 1)
  expect_equal(b$interactions, a$interactions, tolerance = 1e-12)
  expect_equal(b$interactions_se, a$interactions_se, tolerance = 1e-12)
  # Rows in chunks (of whole 1,024-row units) and threads give the same bits.
  big <- f$x[rep(seq_len(nrow(f$x)), 40), ]
  yb <- rep(f$y, 40)
  keep <- c("rsq", "se", "interactions", "interactions_se")
  one <- mivra_rsq(m, big, yb, interactions = TRUE, threads = 1)
  expect_identical(mivra_rsq(m, big, yb, interactions = TRUE, threads = 2)[keep], one[keep])
  expect_identical(mivra_rsq(m, big, yb, interactions = TRUE, threads = 2, chunks = 3)[keep], one[keep])
})

test_that("multiclassova interaction shares are the sum of its classes' binary games", {
  fx <- lgb_multiclass_fixture("ova")
  m <- lightgbm_model(fx$path)
  rows <- 1:20
  x <- fx$x[rows, ]
  y <- fx$y[rows]
  r <- mivra_rsq(m, x, y, interactions = TRUE)
  brute <- Reduce(`+`, lapply(0:2, function(c) {
    brute_interactions(mivra:::one_vs_rest_class(m, c), x, as.double(y == c), "sequential",
                       loss = plain_log_loss)
  }))
  expect_interactions_like(r, brute)
  # The classes in one engine call give the shares of the classes one by one.
  plain <- mivra_rsq(m, x, y)
  expect_equal(r[c("rsq", "se", "model_rsq", "unattributed")], plain[c("rsq", "se", "model_rsq", "unattributed")],
               tolerance = 1e-12)
  expect_identical(r$loss, plain$loss)
  keep <- c("rsq", "se", "interactions", "interactions_se")
  expect_identical(mivra_rsq(m, x, y, interactions = TRUE, threads = 2, chunks = 2)[keep],
                   mivra_rsq(m, x, y, interactions = TRUE, threads = 1)[keep])
  expect_error(mivra_rsq(m, x, y, method = "sampled", interactions = TRUE), "Interactions need exact trees",
               class = "mivra_unsupported_error")
  expect_error(mivra_rsq(m, x, y, trees = "symmetric", interactions = TRUE), "in order",
               class = "mivra_unsupported_error")
})

test_that("softmax interactions refuse sampled rounds and rounds beyond the tables' players", {
  f <- softmax_case()
  expect_error(mivra_rsq(f$model, f$x, f$y, method = "sampled", interactions = TRUE),
               "Interactions need exact trees", class = "mivra_unsupported_error")
  # Round 1 over three features, round 2 over most of 14.
  set.seed(26)
  p <- 14
  narrow <- lapply(1:3, function(i) random_engine_tree(p, 4, features = 0:2))
  wide <- lapply(1:3, function(i) random_engine_tree(p, 24))
  m <- mivra:::new_mivra_model("general", c(narrow, wide), c(0, 0.1, -0.1), rep(0.5, 6),
                               paste0("x", seq_len(p)), p, source = "test", rule = "le",
                               link = "softmax", n_classes = 3L, tree_class = rep(0:2, 2),
                               tree_round = rep(0:1, each = 3))
  x <- random_engine_x(30, p)
  y <- rep(0:2, 10)
  expect_error(mivra_rsq(m, x, y, interactions = TRUE), "rounds of up to 12 players; round 2 splits on",
               class = "mivra_unsupported_error")
  # The first round alone is within the tables.
  first <- m
  first$trees <- m$trees[1:3]
  first$scale <- m$scale[1:3]
  first$tree_class <- m$tree_class[1:3]
  first$tree_round <- m$tree_round[1:3]
  # (Random trees do worse than the class frequencies, which is not the point here.)
  r <- suppressWarnings(mivra_rsq(first, x, y, interactions = TRUE))
  expect_equal(rowSums(r$interactions), r$rsq, tolerance = 1e-12)
  expect_identical(unname(r$interactions[4:p, ]), matrix(0, p - 3, p))
})

test_that("print, as.data.frame and the plots present a softmax model's interactions", {
  f <- softmax_case()
  r <- mivra_rsq(f$model, f$x, f$y, interactions = TRUE)
  tab <- as.data.frame(r, what = "interactions")
  expect_equal(nrow(tab), 4 + 6)
  expect_equal(sum(tab$share), sum(r$rsq), tolerance = 1e-12)
  out <- capture.output(print(r))
  expect_true(any(grepl("McFadden pseudo-R-squared \\(multinomial log-loss, 3 classes\\)", out)))
  expect_true(any(grepl("Strongest interactions", out)))
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(r, what = "interactions"))
  skip_if_not_installed("ggplot2")
  expect_s3_class(ggplot2::autoplot(r, what = "interactions"), "ggplot")
})
