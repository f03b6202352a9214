# Multiclass boosters: xgboost multi:softprob / multi:softmax against
# xgboost 1.7's own predictions and pred_contribs (fixtures of
# tools/make_xgb_multiclass_fixtures.py), the multinomial round game against
# enumeration, and the invariances and refusals of softmax models.

softmax_fixture <- function() {
  list(model = xgboost_model(fixture("xgb_multi_model.json")),
       x = read_fixture_matrix("xgb_multi_rows.csv"),
       y = utils::read.csv(fixture("xgb_multi_y.csv"))$y,
       pred = read_fixture_matrix("xgb_multi_pred.csv"),
       contribs = read_fixture_matrix("xgb_multi_contribs.csv"))
}

# Per-row log-loss of codes y at margins z (n x K), written out plainly.
plain_softmax_loss <- function(y, z) -log(exp(z[cbind(seq_along(y), y + 1)]) / rowSums(exp(z)))

# Per-row shares of the round rule by enumeration of all subsets of the
# features: the margins start at E F, each round's trees are centred and
# added together in u(S) = loss(y, m + sum_t w_t (E[f_t | x_S] - E f_t) e_class(t)),
# and the margins then move by the round's centred outputs. players: the
# columns of each player (default: every feature its own).
brute_softmax_rounds <- function(model, x, y, players = NULL) {
  xm <- mivra:::model_matrix(model, x)
  if (is.null(players)) players <- as.list(seq_len(ncol(xm)))
  p <- length(players)
  k <- model$n_classes
  out <- matrix(0, nrow(xm), p)
  for (i in seq_len(nrow(xm))) {
    ef <- vapply(model$trees, brute_value, 0, xrow = xm[i, ], known = integer(0), rule = model$rule)
    m <- model$base_score
    for (t in seq_along(model$trees)) m[model$tree_class[t] + 1] <- m[model$tree_class[t] + 1] + model$scale[t] * ef[t]
    for (r in unique(model$tree_round)) {
      in_round <- which(model$tree_round == r)
      centred <- function(known) {
        d <- numeric(k)
        for (t in in_round) {
          c <- model$tree_class[t] + 1
          d[c] <- d[c] + model$scale[t] *
            (brute_value(model$trees[[t]], xm[i, ], known, model$rule) - ef[t])
        }
        d
      }
      u <- vapply(0:(2^p - 1), function(mask) {
        z <- m + centred(unlist(players[bitwAnd(mask, 2^(seq_len(p) - 1)) > 0]))
        plain_softmax_loss(y[i], matrix(z, 1))
      }, 0)
      out[i, ] <- out[i, ] + shapley_from_table(u, p)
      m <- m + centred(seq_len(ncol(xm)))
    }
  }
  out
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
  # Each round's trees in reverse.
  order <- unlist(lapply(split(seq_along(m$trees), m$tree_round), rev), use.names = FALSE)
  listed <- m
  listed$trees <- m$trees[order]
  listed$tree_class <- m$tree_class[order]
  listed$scale <- m$scale[order]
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

# LightGBM multiclass dumps (tools/make_lgb_multiclass_fixtures.py: LightGBM's
# own trees of the binary fixture under a multiclass header), checked
# against LightGBM's prediction rule written out on the dump's nodes.
lgb_multiclass_case <- function(name) {
  f <- lgb_fixture("binary")
  dump <- jsonlite::fromJSON(fixture(name), simplifyVector = FALSE)
  trees <- lapply(dump$tree_info, `[[`, "tree_structure")
  z <- t(apply(f$x, 1, function(row) {
    out <- vapply(trees, lgb_tree_output, 0, row = row)
    vapply(0:2, function(c) sum(out[seq_along(out) %% 3 == (c + 1) %% 3]), 0)
  }))
  # The class of each row's largest margin above its class's mean.
  y <- max.col(sweep(z, 2L, colMeans(z)), ties.method = "first") - 1
  list(model = lightgbm_model(fixture(name)), x = f$x, y = y, z = z, trees = trees, dump = dump)
}

# Each class's TreeSHAP values by enumeration on the dump's nodes.
lgb_class_shap <- function(case, c, w = 1) {
  own <- case$trees[(seq_along(case$trees) - 1) %% 3 == c]
  p <- ncol(case$x)
  t(apply(case$x, 1, function(row) {
    v <- vapply(0:(2^p - 1), function(mask) {
      known <- which(bitwAnd(mask, 2^(seq_len(p) - 1)) > 0)
      w * sum(vapply(own, lgb_brute_value, 0, row = row, known = known))
    }, 0)
    shapley_from_table(v, p)
  }))
}

test_that("LightGBM multiclass reads as softmax rounds of K trees", {
  case <- lgb_multiclass_case("lgb_multi_model.json")
  m <- case$model
  expect_identical(m$link, "softmax")
  expect_identical(m$tree_class, rep(0:2, 2))
  expect_identical(m$tree_round, rep(0:1, each = 3))
  expect_equal(unname(predict(m, case$x, type = "link")), case$z, tolerance = 1e-12)
  expect_equal(unname(predict(m, case$x)), exp(case$z) / rowSums(exp(case$z)), tolerance = 1e-12)
  s <- mivra_shap(m, case$x)
  for (c in 0:2) expect_equal(unname(s[, , c + 1]), lgb_class_shap(case, c), tolerance = 1e-10)
  r <- mivra_rsq(m, case$x, case$y)
  null <- -sum(log(table(case$y)[as.character(case$y)] / length(case$y)))
  expect_equal(r$model_rsq, 1 - sum(plain_softmax_loss(case$y, case$z)) / null, tolerance = 1e-12)
  rows <- 1:10
  expect_equal(unname(mivra:::plain_matrix(mivra_loss(m, case$x[rows, ], case$y[rows]))),
               brute_softmax_rounds(m, case$x[rows, ], case$y[rows]), tolerance = 1e-10)
})

test_that("LightGBM multiclassova is the sum of K one-against-the-rest log-losses", {
  case <- lgb_multiclass_case("lgb_ova_model.json")
  m <- case$model
  expect_identical(m$link, "logit")
  expect_identical(m$n_classes, 3L)
  expect_equal(unname(predict(m, case$x)), plogis(1.5 * case$z), tolerance = 1e-12)
  s <- mivra_shap(m, case$x)
  for (c in 0:2) expect_equal(unname(s[, , c + 1]), lgb_class_shap(case, c, 1.5), tolerance = 1e-10)
  # Each class's trees play the binary log-loss games of y == c in order.
  brute <- Reduce(`+`, lapply(0:2, function(c) {
    dump <- case$dump
    dump$tree_info <- dump$tree_info[(seq_along(dump$tree_info) - 1) %% 3 == c]
    lgb_brute_loss(dump, case$x, as.double(case$y == c), plain_log_loss, w = 1.5)
  }))
  loss <- mivra_loss(m, case$x, case$y, method = "exact")
  expect_identical(attr(loss, "loss"), "one-vs-rest log-loss")
  expect_equal(unname(mivra:::plain_matrix(loss)), brute, tolerance = 1e-10)
  # These binary trees read as one-against-the-rest models are worse than
  # the class frequencies, which the warning says.
  expect_warning(r <- mivra_rsq(m, case$x, case$y, method = "exact"), "class codes 0..2",
                 class = "mivra_warning")
  null <- sum(vapply(0:2, function(c) {
    q <- mean(case$y == c)
    -length(case$y) * (q * log(q) + (1 - q) * log(1 - q))
  }, 0))
  expect_equal(r$SST, null)
  expect_equal(r$rsq, -colSums(brute) / null, tolerance = 1e-10, ignore_attr = TRUE)
  model_loss <- sum(plain_log_loss(outer(case$y, 0:2, `==`), 1.5 * case$z))
  expect_equal(r$model_rsq, 1 - model_loss / null, tolerance = 1e-12)
  expect_output(print(r), "sum of 3 one-vs-rest binary log-losses")
  # The plan of each class's binary games, in the model's tree order.
  plan <- mivra_plan(m, case$x, case$y, method = "sampled", threads = 1)
  expect_identical(plan$kernel, ifelse(vapply(m$trees, function(t) length(t$children_left), 1L) > 1L,
                                       "sampled", "leaf"))
  # Its classes each keep their binary rules: symmetric is allowed.
  sym <- suppressWarnings(mivra_rsq(m, case$x, case$y, trees = "symmetric", pairs = 2))
  # Its shares split the same total as the sequential rule's.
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
