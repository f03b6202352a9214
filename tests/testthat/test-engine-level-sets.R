# Nodes that split by a set of categories: a row goes left when its value,
# cut to a whole number, is one of the node's categories, right for any other
# value, and by default_left when missing; everything that routes rows (the
# engine's kernels, the sampled squares, predict() and the cover counts)
# follows the same rule.

# Data whose set features hold categories 0..6 (6 is in no set), fractions,
# negative, huge and infinite values and missing values.
level_set_x <- function(n, p, set_cols) {
  x <- random_engine_x(n, p)
  odd <- c(2.5, 5.99, -1, -0.5, 0.5, 1e10, Inf, -Inf, 2^31 + 3)
  for (j in set_cols) {
    x[, j] <- sample(c(0:6, odd), n, replace = TRUE, prob = c(rep(4, 7), rep(1, length(odd))))
    x[sample(n, n %/% 8), j] <- NA
  }
  x
}

test_that("level-set splits match brute force for every rule, kernel and thread count", {
  set.seed(101)
  for (rule in c("le", "float_le", "float_lt")) {
    trees <- lapply(1:3, function(i) random_engine_tree(4, 9, set_features = c(0L, 2L)))
    trees[[2]]$cover[3] <- 0  # a zero cover below a split
    m <- general_trees_model(trees, 4, base_score = 0.4, scale = c(1, 0.5, 1.5), rule = rule)
    x <- level_set_x(41, 4, c(1, 3))
    y <- rnorm(41)
    bf <- brute_engine(m, x, y)
    pred <- predict(m, x)
    for (kernel in c("pairs", "subsets")) {
      for (threads in 1:2) {
        e <- engine_result(m, x, y, kernel = kernel, threads = threads, block_rows = 16)
        info <- paste(rule, kernel, threads)
        expect_lt(max(abs(e$row_loss - bf$loss)), 1e-10)
        expect_lt(max(abs(e$shap - bf$shap)), 1e-10)
        expect_equal(e$prediction, pred, tolerance = 1e-14, info = info)
      }
    }
    # The R-side routing agrees with brute force leaf by leaf.
    known <- seq_len(4)
    direct <- vapply(seq_len(nrow(x)), function(i) {
      m$base_score + sum(vapply(seq_along(m$trees), function(t) {
        m$scale[t] * brute_value(m$trees[[t]], x[i, ], known, rule)
      }, 0))
    }, 0)
    expect_equal(pred, direct, tolerance = 1e-14, info = rule)
  }
})

test_that("R-squared shares of a model with level-set splits equal brute force, also sampled", {
  set.seed(102)
  trees <- lapply(1:2, function(i) random_engine_tree(3, 7, set_features = 1L))
  m <- general_trees_model(trees, 3, base_score = 0.1)
  x <- level_set_x(50, 3, 2)
  y <- predict(m, x) + rnorm(50, sd = 0.5)
  bf <- brute_engine(m, x, y)
  sst <- sum((y - mean(y))^2)
  r <- mivra_rsq(m, x, y, threads = 1)
  expect_equal(unname(r$rsq), -colSums(bf$loss) / sst, tolerance = 1e-10)
  expect_equal(unname(r$loss_sum), colSums(bf$loss), tolerance = 1e-10)
  # With two players a pair of permutations is every order: the sampled
  # squares, whose leaf plan reads the same routing masks, are exact.
  two <- general_trees_model(lapply(1:2, function(i) {
    random_engine_tree(2, 8, set_features = 0L)
  }), 2)
  x2 <- level_set_x(40, 2, 1)
  y2 <- rnorm(40)
  bf2 <- brute_engine(two, x2, y2)
  for (trees in c("sequential", "symmetric")) {
    sampled <- mivra_loss(two, x2, y2, trees = trees, method = "sampled", pairs = 1)
    exact <- mivra_loss(two, x2, y2, trees = trees, method = "exact")
    expect_equal(unclass(sampled), unclass(exact), tolerance = 1e-12)
  }
  expect_equal(unname(unclass(mivra_loss(two, x2, y2, method = "sampled", pairs = 1))),
               bf2$loss, tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("malformed category sets are refused by the model checks and by the engine's reader", {
  base <- list(children_left = c(1, -1, -1), children_right = c(2, -1, -1), feature = c(0, -1, -1),
               threshold = c(NA, 0, 0), value = c(0, 1, 2), cover = c(2, 1, 1),
               categories = list(c(1, 3), NULL, NULL))
  with_sets <- function(sets) {
    tree <- base
    tree$categories <- sets
    general_trees_model(list(tree), n_features = 1)
  }
  # A valid set is read, and sends exactly its categories left.
  ok <- with_sets(list(c(1, 3), NULL, NULL))
  expect_equal(predict(ok, matrix(c(0, 1, 2, 3, 3.5, NA), ncol = 1)), c(2, 1, 2, 1, 1, 2))
  set_msg <- "^Tree 1: node 0 splits by a set of categories that must be non-empty whole numbers in 0..16777215"
  cases <- list(
    list(list(c(1, 3), NULL), "^Tree 1: `categories` must be a list with one entry per node \\(3\\)"),
    list(c(1, 3, 4), "^Tree 1: `categories` must be a list"),
    list(list(c(1, 3), 2, NULL), "^Tree 1: leaf 1 has a set of categories"),
    list(list(-1, NULL, NULL), paste0(set_msg, ", not \\(-1\\)")),
    list(list(c(1, 2.5), NULL, NULL), set_msg),
    list(list(c(1, NA), NULL, NULL), set_msg),
    list(list(numeric(0), NULL, NULL), set_msg),
    list(list(2^24, NULL, NULL), set_msg),
    list(list("a", NULL, NULL), set_msg),
    list(list(list(1), NULL, NULL), set_msg))
  for (case in cases) {
    expect_error(with_sets(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  # The engine's reader checks the sets itself: a model whose tree record was
  # changed after the checks is refused with a message, never read.
  x <- matrix(c(0, 1, 3), ncol = 1)
  reader_cases <- list(
    list(list(-2, NULL, NULL), "Tree 1: the categories of node 0 must be whole numbers in 0..16777215"),
    list(list(1.5, NULL, NULL), "Tree 1: the categories of node 0 must be whole numbers"),
    list(list(NA_integer_, NULL, NULL), "Tree 1: the categories of node 0 must be whole numbers"),
    list(list(1e300, NULL, NULL), "Tree 1: the categories of node 0 must be whole numbers"),
    list(list(integer(0), NULL, NULL), "Tree 1: node 0 splits by an empty set of categories"),
    list(list("1", NULL, NULL), "Tree 1: the categories of node 0 must be numbers"),
    list(list(1, NULL), "Tree 1: `categories` has 2 entries for 3 nodes"),
    list(c(1, 2, 3), "Tree 1: `categories` must be a list"))
  for (case in reader_cases) {
    bad <- ok
    bad$trees[[1]]$categories <- case[[1]]
    expect_error(mivra:::engine_run(bad, x, shap = TRUE, progress = FALSE), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
})
