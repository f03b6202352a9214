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
# and the margins then move by the round's centred outputs.
brute_softmax_rounds <- function(model, x, y) {
  xm <- mivra:::model_matrix(model, x)
  p <- ncol(xm)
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
        z <- m + centred(which(bitwAnd(mask, 2^(seq_len(p) - 1)) > 0))
        plain_softmax_loss(y[i], matrix(z, 1))
      }, 0)
      out[i, ] <- out[i, ] + shapley_from_table(u, p)
      m <- m + centred(seq_len(p))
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
  r <- mivra_rsq(m, f$x, f$y, method = "exact")
  z <- predict(m, f$x, type = "link")
  null <- -sum(log(table(f$y)[as.character(f$y)] / length(f$y)))
  expect_equal(r$SST, null)
  expect_equal(r$model_rsq, 1 - sum(plain_softmax_loss(f$y, z)) / null)
  # The shares add up to the loss from the expected margins to the predictions.
  base <- matrix(attr(mivra_shap(m, f$x), "baseline"), nrow(f$x), 3, byrow = TRUE)
  expect_equal(r$unattributed, 1 - sum(plain_softmax_loss(f$y, base)) / null)
  expect_equal(sum(r$rsq) + r$unattributed, r$model_rsq)
  expect_output(print(r), "McFadden pseudo-R-squared \\(multinomial log-loss, 3 classes\\)")
  expect_identical(attr(as.data.frame(r), "decomposed"),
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
  # Sampled: every row's total is exact, whatever the draw.
  exact <- rowSums(mivra_loss(m, f$x, f$y, method = "exact"))
  sampled <- mivra_loss(m, f$x, f$y, method = "sampled", pairs = 1, seed = 7)
  expect_equal(rowSums(sampled), exact, tolerance = 1e-12)
  expect_gt(max(abs(sampled - mivra_loss(m, f$x, f$y, method = "exact"))), 0)
  plan <- mivra_plan(m, f$x, f$y, method = "sampled", threads = 1)
  expect_true(all(plan$kernel == "sampled"))
})

test_that("softmax models refuse the rules they do not have, and `y` outside their classes", {
  f <- softmax_fixture()
  m <- f$model
  expect_error(mivra_rsq(m, f$x, f$y, trees = "symmetric"), class = "mivra_unsupported_error")
  expect_error(mivra_rsq(m, f$x, f$y, game = "model"), class = "mivra_unsupported_error")
  expect_error(mivra_loss(m, f$x, f$y, game = "model"), class = "mivra_unsupported_error")
  expect_error(mivra_rsq(m, f$x, f$y + 1), "class codes 0..2", class = "mivra_data_error")
  expect_error(mivra_rsq(m, f$x, factor(f$y + 1, levels = 0:3)), "4 levels",
               class = "mivra_data_error")
  expect_error(mivra_rsq(m, f$x, rep(1, nrow(f$x))), "one class only", class = "mivra_data_error")
  # Classes read the wrong way round: worse than the class frequencies.
  expect_warning(r <- mivra_rsq(m, f$x, (f$y + 1) %% 3), "class codes", class = "mivra_warning")
  expect_lt(r$model_rsq, 0)
})
