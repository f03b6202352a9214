# Multiclass boosters: xgboost multi:softprob / multi:softmax against
# xgboost 1.7's own predictions and pred_contribs (fixtures of
# tools/make_xgb_multiclass_fixtures.py), LightGBM multiclass and
# multiclassova against LightGBM 4's (tools/make_lgb_multiclass_fixtures.R),
# the multinomial round game against enumeration, and the invariances and
# refusals of softmax models.

softmax_fixture <- function() {
  list(model = xgboost_model(fixture("xgb_multi_model.json")),
       x = read_fixture_matrix("xgb_multi_rows.csv"),
       y = utils::read.csv(fixture("xgb_multi_y.csv"))$y,
       pred = read_fixture_matrix("xgb_multi_pred.csv"),
       contribs = read_fixture_matrix("xgb_multi_contribs.csv"))
}

test_that("multi:softprob reads as xgboost predicts and explains it, JSON and UBJSON alike", {
  f <- softmax_fixture()
  m <- f$model
  expect_identical(m$link, "softmax")
  expect_identical(m$n_classes, 3L)
  expect_identical(m$tree_class, rep(0:2, 6))
  expect_identical(m$tree_round, rep(0:5, each = 3))
  ubj <- xgboost_model(fixture("xgb_multi_model.ubj"))
  expect_identical(ubj$trees, m$trees)
  expect_identical(ubj$base_score, m$base_score)
  # xgboost predicts in single precision.
  expect_equal(unname(predict(m, f$x, type = "link")), unname(f$pred[, 4:6]), tolerance = 1e-6)
  prob <- predict(m, f$x)
  expect_identical(colnames(prob), c("0", "1", "2"))
  expect_equal(unname(prob), unname(f$pred[, 1:3]), tolerance = 1e-6)
  s <- mivra_shap(m, f$x)
  expect_identical(dim(s), c(60L, 4L, 3L))
  expect_identical(dimnames(s)[[3]], c("0", "1", "2"))
  for (k in 1:3) {
    cols <- (k - 1) * 5 + 1:5
    expect_equal(unname(s[, , k]), unname(f$contribs[, cols[1:4]]), tolerance = 1e-6)
    expect_equal(unname(attr(s, "baseline")[k]), unname(f$contribs[1, cols[5]]), tolerance = 1e-6)
  }
})

test_that("num_parallel_tree makes rounds of K times its trees", {
  f <- softmax_fixture()
  m <- xgboost_model(fixture("xgb_multi_forest.json"))
  expect_identical(m$tree_round, rep(0:2, each = 6))
  expect_identical(m$tree_class, rep(rep(0:2, each = 2), 3))
  expect_equal(unname(predict(m, f$x, type = "link")),
               unname(read_fixture_matrix("xgb_multi_forest_pred.csv")), tolerance = 1e-6)
  # Newer files give the rounds as iteration_indptr (read in place of
  # num_parallel_tree) and one base score per class as a bracketed list.
  text <- paste(readLines(fixture("xgb_multi_forest.json"), warn = FALSE), collapse = "")
  text <- sub('"num_parallel_tree":"2"', '"num_parallel_tree":"1"', text, fixed = TRUE)
  text <- sub('"tree_info":', '"iteration_indptr":[0,6,12,18],"tree_info":', text, fixed = TRUE)
  text <- sub('"base_score":"2E-1"', '"base_score":"[1E-1,2E-1,5E-1]"', text, fixed = TRUE)
  newer <- xgboost_model(text)
  expect_identical(newer$tree_round, m$tree_round)
  expect_identical(newer$base_score, c(0.1, 0.2, 0.5))
  expect_equal(predict(newer, f$x, type = "link"),
               predict(m, f$x, type = "link") + rep(c(-0.1, 0, 0.3), each = nrow(f$x)), tolerance = 1e-12)
  bad <- sub('[0,6,12,18]', '[0,6,12,17]', text, fixed = TRUE)
  expect_error(xgboost_model(bad), "iteration_indptr must count up from 0 to its 18 trees",
               class = "mivra_model_error")
  expect_error(xgboost_model(sub('"num_parallel_tree":"2"', '"num_parallel_tree":"4"',
                                 paste(readLines(fixture("xgb_multi_forest.json"), warn = FALSE),
                                       collapse = ""), fixed = TRUE)),
               "18 trees, not a whole number of rounds of 12", class = "mivra_model_error")
  # Its rounds of six trees are each one game.
  rows <- 1:12
  expect_equal(unname(mivra:::plain_matrix(mivra_loss(m, f$x[rows, ], f$y[rows], method = "exact"))),
               brute_softmax_rounds(m, f$x[rows, ], f$y[rows]), tolerance = 1e-10)
})

test_that("the round game matches enumeration, and its account the model's log-loss", {
  f <- softmax_fixture()
  m <- f$model
  rows <- 1:20
  loss <- mivra_loss(m, f$x[rows, ], f$y[rows], method = "exact")
  expect_identical(attr(loss, "loss"), "multinomial log-loss")
  expect_equal(unname(mivra:::plain_matrix(loss)), brute_softmax_rounds(m, f$x[rows, ], f$y[rows]), tolerance = 1e-10)
  # A group of features is one player of every round.
  grouped <- mivra_loss(m, f$x[rows, ], f$y[rows], method = "exact", groups = list(g = c("f0", "f2")))
  expect_identical(colnames(grouped), c("g", "f1", "f3"))
  expect_equal(unname(mivra:::plain_matrix(grouped)),
               brute_softmax_rounds(m, f$x[rows, ], f$y[rows], players = list(c(1, 3), 2, 4)), tolerance = 1e-10)
  r <- mivra_rsq(m, f$x, f$y, method = "exact")
  z <- predict(m, f$x, type = "link")
  null <- -sum(log(table(f$y)[as.character(f$y)] / length(f$y)))
  expect_equal(r$SST, null)
  expect_equal(r$model_rsq, 1 - sum(plain_softmax_loss(f$y, z)) / null)
  # The shares add up to the loss from the expected margins to the predictions.
  base <- matrix(attr(mivra_shap(m, f$x), "baseline"), nrow(f$x), 3, byrow = TRUE)
  expect_equal(r$unattributed, 1 - sum(plain_softmax_loss(f$y, base)) / null)
  expect_output(print(r), "McFadden pseudo-R-squared \\(multinomial log-loss, 3 classes\\)")
  expect_identical(unique(as.data.frame(r)$decomposed),
                   "McFadden pseudo-R-squared (multinomial log-loss, 3 classes)")
  # A factor whose levels are the classes in order reads as the codes.
  yf <- factor(c("a", "b", "c")[f$y + 1])
  expect_identical(mivra_rsq(m, f$x, yf, method = "exact")$rsq, r$rsq)
})

test_that("softmax shares do not depend on how a round's trees are listed, nor on threads and chunks", {
  f <- softmax_fixture()
  m <- f$model
  listed <- rounds_reversed(m)
  for (method in c("exact", "sampled")) {
    a <- mivra_rsq(m, f$x, f$y, method = method, pairs = 2, threads = 1)
    b <- mivra_rsq(listed, f$x, f$y, method = method, pairs = 2, threads = 1)
    expect_equal(b$rsq, a$rsq, tolerance = 1e-12)
    expect_equal(b$mc_se, a$mc_se, tolerance = 1e-12)
    expect_identical(mivra_rsq(m, f$x, f$y, method = method, pairs = 2, threads = 2)$rsq, a$rsq)
  }
  # Rows in chunks (of whole 1,024-row units) give the same results.
  big <- f$x[rep(seq_len(nrow(f$x)), 40), ]
  yb <- rep(f$y, 40)
  one <- mivra_rsq(m, big, yb, method = "sampled", pairs = 1, threads = 1)
  expect_identical(mivra_rsq(m, big, yb, method = "sampled", pairs = 1, threads = 2, chunks = 3)[c("rsq", "mc_se", "se")],
                   one[c("rsq", "mc_se", "se")])
  # Sampled: every row's total is exact, whatever the draw.
  exact <- rowSums(mivra_loss(m, f$x, f$y, method = "exact"))
  sampled <- mivra_loss(m, f$x, f$y, method = "sampled", pairs = 1, seed = 7)
  expect_equal(rowSums(sampled), exact, tolerance = 1e-12)
  expect_gt(max(abs(sampled - mivra_loss(m, f$x, f$y, method = "exact"))), 0)
  plan <- mivra_plan(m, f$x, f$y, method = "sampled", threads = 1)
  expect_true(all(plan$kernel == "sampled"))
  expect_output(print(mivra_rsq(m, f$x, f$y, method = "sampled", pairs = 1)),
                "6 of 6 boosting rounds \\(18 of 18 trees\\)")
})

test_that("softmax models refuse the rules they do not have, and `y` outside their classes", {
  f <- softmax_fixture()
  m <- f$model
  expect_error(mivra_rsq(m, f$x, f$y, trees = "symmetric"), class = "mivra_unsupported_error")
  expect_error(mivra_rsq(m, f$x, f$y, game = "model"), class = "mivra_unsupported_error")
  expect_error(mivra_loss(m, f$x, f$y, game = "model"), class = "mivra_unsupported_error")
  expect_error(mivra_rsq(m, f$x, f$y + 1), "codes 0..2; it holds 3", class = "mivra_data_error")
  expect_error(mivra_rsq(m, f$x, factor(f$y + 1, levels = 0:3)), "4 levels",
               class = "mivra_data_error")
  expect_error(mivra_rsq(m, f$x, rep(1, nrow(f$x))), "one class only", class = "mivra_data_error")
  # One class's margin has no loss of its own; its TreeSHAP slice is the array's.
  expect_error(mivra_rsq(m, f$x, f$y, class = "1"), "multinomial log-loss of all its classes",
               class = "mivra_unsupported_error")
  expect_equal(unclass(mivra_shap(m, f$x, class = "1"))[, ], unclass(mivra_shap(m, f$x))[, , 2],
               ignore_attr = TRUE)
  # Classes read the wrong way round: worse than the class frequencies.
  expect_warning(r <- mivra_rsq(m, f$x, (f$y + 1) %% 3), "class codes", class = "mivra_warning")
  expect_lt(r$model_rsq, 0)
})

# LightGBM multiclass and multiclassova boosters (fixtures of
# tools/make_lgb_multiclass_fixtures.R, trained with missing values and a
# categorical feature) against LightGBM's own raw scores, probabilities and
# contributions; their loss games against enumeration on the dump's nodes.
lgb_multiclass_cases <- list(
  multi = list(link = "softmax", sigmoid = 1, loss = "multinomial log-loss",
               decomposed = "McFadden pseudo-R-squared \\(multinomial log-loss, 3 classes\\)"),
  ova = list(link = "logit", sigmoid = 1.5, loss = "one-vs-rest log-loss",
             decomposed = "sum of 3 one-vs-rest binary log-losses"))

# The model's log-loss, plainly from LightGBM's probabilities, and that of
# the class frequencies of y.
lgb_multiclass_losses <- function(link, y, prob) {
  freq <- tabulate(y + 1, 3) / length(y)
  if (link == "softmax") {
    return(c(model = -sum(log(prob[cbind(seq_along(y), y + 1)])), null = -sum(log(freq[y + 1]))))
  }
  is_class <- outer(y, 0:2, `==`)
  c(model = -sum(is_class * log(prob) + (1 - is_class) * log1p(-prob)),
    null = -length(y) * sum(freq * log(freq) + (1 - freq) * log1p(-freq)))
}

test_that("LightGBM multiclass and multiclassova predict and explain every class as LightGBM does", {
  for (type in names(lgb_multiclass_cases)) {
    case <- lgb_multiclass_cases[[type]]
    fx <- lgb_multiclass_fixture(type)
    # Trained with missing values and a categorical feature, whose splits
    # the rows reach with missing values, zeros and unseen categories.
    kinds <- vapply(lgb_split_nodes(fx$dump), function(node) paste(node$decision_type, node$missing_type), "")
    expect_true(all(c("<= NaN", "== None") %in% kinds))
    expect_true(anyNA(fx$x[, 1:4]) && any(fx$x[, 1:4] == 0, na.rm = TRUE) && any(fx$x[, "k"] > 6, na.rm = TRUE))
    m <- lightgbm_model(fx$path)
    expect_identical(m$link, case$link)
    expect_identical(m$n_classes, 3L)
    expect_identical(m$tree_class, rep(0:2, 10))
    expect_identical(m$tree_round, if (case$link == "softmax") rep(0:9, each = 3))
    expect_identical(m$trunc_categories, c(FALSE, FALSE, FALSE, FALSE, TRUE))
    # The margins are sigmoid times LightGBM's raw scores (softmax: the raw
    # scores themselves).
    expect_lt(max(abs(predict(m, fx$x, type = "link") - case$sigmoid * fx$raw)), 1e-12)
    prob <- predict(m, fx$x)
    expect_identical(colnames(prob), c("0", "1", "2"))
    expect_lt(max(abs(prob - fx$prob)), 1e-14)
    s <- mivra_shap(m, fx$x)
    expect_identical(dim(s), c(40L, 5L, 3L))
    expect_identical(dimnames(s)[[3]], c("0", "1", "2"))
    for (c in 1:3) expect_lt(max(abs(unclass(s)[, , c] - case$sigmoid * fx$contrib[[c]])), 1e-9)
    expect_equal(unname(attr(s, "baseline")), case$sigmoid * fx$bias, tolerance = 1e-12)
    # The shares of the whole model's loss, their account, and the model's
    # loss against the class frequencies from LightGBM's probabilities.
    r <- mivra_rsq(m, fx$x, fx$y)
    expect_identical(r$loss, case$loss)
    expect_true(all(is.finite(r$rsq)) && sum(r$rsq) > 0.1)
    expect_equal(sum(r$rsq) + r$unattributed, r$model_rsq, tolerance = 1e-12)
    losses <- lgb_multiclass_losses(case$link, fx$y, fx$prob)
    expect_equal(r$SST, losses[["null"]], tolerance = 1e-12)
    expect_equal(r$model_rsq, 1 - losses[["model"]] / losses[["null"]], tolerance = 1e-12)
    expect_output(print(r), case$decomposed)
  }
})

test_that("LightGBM multiclass rounds and multiclassova classes match enumeration", {
  fx <- lgb_multiclass_fixture("multi")
  m <- lightgbm_model(fx$path)
  rows <- 1:10
  loss <- mivra_loss(m, fx$x[rows, ], fx$y[rows], method = "exact")
  expect_equal(unname(mivra:::plain_matrix(loss)), brute_softmax_rounds(m, fx$x[rows, ], fx$y[rows]),
               tolerance = 1e-10)
  # multiclassova: each class's trees play the binary log-loss games of
  # y == c in order, enumerated with LightGBM's own decisions on the dump.
  fx <- lgb_multiclass_fixture("ova")
  m <- lightgbm_model(fx$path)
  brute <- Reduce(`+`, lapply(0:2, function(c) {
    dump <- fx$dump
    dump$tree_info <- dump$tree_info[(seq_along(dump$tree_info) - 1) %% 3 == c]
    lgb_brute_loss(dump, fx$x, as.double(fx$y == c), plain_log_loss, w = 1.5)
  }))
  loss <- mivra_loss(m, fx$x, fx$y, method = "exact")
  expect_identical(attr(loss, "loss"), "one-vs-rest log-loss")
  expect_equal(unname(mivra:::plain_matrix(loss)), brute, tolerance = 1e-10)
  r <- mivra_rsq(m, fx$x, fx$y, method = "exact")
  expect_equal(r$rsq, -colSums(brute) / r$SST, tolerance = 1e-10, ignore_attr = TRUE)
  # Classes read the wrong way round are worse than the class frequencies,
  # which the warning says.
  expect_warning(wrong <- mivra_rsq(m, fx$x, (fx$y + 1) %% 3, method = "exact"), "class codes 0..2",
                 class = "mivra_warning")
  expect_lt(wrong$model_rsq, 0)
  # The plan of each class's binary games, in the model's tree order.
  plan <- mivra_plan(m, fx$x, fx$y, method = "sampled", threads = 1)
  expect_identical(plan$kernel, ifelse(vapply(m$trees, function(t) length(t$children_left), 1L) > 1L,
                                       "sampled", "leaf"))
  # Its classes each keep their binary rules: symmetric is allowed, and its
  # shares split the same total as the sequential rule's.
  sym <- mivra_rsq(m, fx$x, fx$y, trees = "symmetric", pairs = 2)
  expect_equal(sum(sym$rsq), sum(r$rsq), tolerance = 1e-10)
})

test_that("a pilot recomputes only the sampled rounds, as a run given its pairs", {
  # Round 0 over three features (exact), round 1 over most of 14 (sampled).
  set.seed(26)
  p <- 14
  narrow <- lapply(1:3, function(i) random_engine_tree(p, 4, features = 0:2))
  wide <- lapply(1:3, function(i) random_engine_tree(p, 24))
  m <- mivra:::new_mivra_model("general", c(narrow, wide), c(0, 0.1, -0.1), rep(0.5, 6),
                               paste0("x", seq_len(p)), p, source = "test", rule = "le",
                               link = "softmax", n_classes = 3L, tree_class = rep(0:2, 2),
                               tree_round = rep(0:1, each = 3))
  # Few distinct rows: their own spread is small, so the pilot asks for more pairs.
  x <- random_engine_x(5, p)[rep(1:5, 30), ]
  y <- rep(c(0, 1, 2, 1, 0), 30)
  plan <- mivra_plan(m, x, y, threads = 1)
  expect_identical(plan$kernel, rep(c("subsets", "sampled"), each = 3))
  auto <- mivra_rsq(m, x, y, threads = 1)
  expect_gt(auto$pairs, 1L)
  given <- mivra_rsq(m, x, y, threads = 1, pairs = auto$pairs)
  expect_identical(auto[c("rsq", "se", "mc_se")], given[c("rsq", "se", "mc_se")])
  expect_error(mivra_rsq(m, x, y, method = "exact"), "Boosting round 2 splits on 14 distinct",
               class = "mivra_argument_error")
})

test_that("a multiclass booster passed as it is takes `class` for one class's TreeSHAP slice", {
  skip_if_not_installed("xgboost")
  x <- as.matrix(iris[, 1:4])
  set.seed(3)
  b <- xgboost::xgboost(data = x, label = as.integer(iris$Species) - 1L, nrounds = 4,
                        max_depth = 2, objective = "multi:softprob", num_class = 3, verbose = 0)
  all <- mivra_shap(b, x)
  one <- mivra_shap(b, x, class = "2")
  expect_identical(unclass(one)[, ], unclass(all)[, , 3])
  expect_equal(attr(one, "baseline"), unname(attr(all, "baseline")[3]))
  inter <- mivra_shap(b, x, class = "2", interactions = TRUE)
  expect_equal(apply(inter, c(1, 2), sum), unclass(one)[, ], tolerance = 1e-12)
  expect_error(mivra_shap(b, x, class = "virginica"), class = "mivra_argument_error")
})
