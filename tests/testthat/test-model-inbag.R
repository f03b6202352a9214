# Forest covers counted on each tree's bootstrap sample when the fit kept its
# in-bag counts. The oracle tabulates the leaves that the forest's own
# predict() reaches, weighting every training row by its in-bag count.

inbag_data <- function() {
  d <- datasets::airquality[stats::complete.cases(datasets::airquality), ]
  list(x = as.matrix(d[, c("Solar.R", "Wind", "Temp", "Month", "Day")]), y = d$Ozone)
}

# One case per engine: fit with and without in-bag counts, the mivra model,
# the terminal node of every training row in every tree (0-based, as the
# model's node indices), the in-bag counts (n x trees) and the predictions.
inbag_cases <- function(keep) {
  d <- inbag_data()
  rg <- ranger::ranger(x = d$x, y = d$y, num.trees = 6, max.depth = 4, keep.inbag = keep,
                       seed = 21, num.threads = 1)
  set.seed(22)
  rf <- randomForest::randomForest(d$x, d$y, ntree = 6, maxnodes = 10, keep.inbag = keep)
  list(
    ranger = list(
      model = ranger_model(rg, d$x),
      nodes = predict(rg, d$x, type = "terminalNodes", num.threads = 1)$predictions,
      inbag = if (keep) do.call(cbind, rg$inbag.counts),
      pred = predict(rg, d$x, num.threads = 1)$predictions),
    randomForest = list(
      model = randomforest_model(rf, d$x),
      nodes = unname(attr(predict(rf, d$x, nodes = TRUE), "nodes")) - 1L,
      inbag = if (keep) unname(rf$inbag),
      pred = unname(predict(rf, d$x))))
}

# Sum of the weights of the rows ending in each of the m nodes.
leaf_weights <- function(nodes, w, m) {
  out <- tapply(w, factor(nodes, levels = seq_len(m) - 1L), sum)
  out[is.na(out)] <- 0
  as.vector(out)
}

test_that("forests with in-bag counts weigh every training row by its count in each tree", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  cases <- inbag_cases(keep = TRUE)
  for (engine in names(cases)) {
    cs <- cases[[engine]]
    n <- nrow(cs$nodes)
    for (k in seq_along(cs$model$trees)) {
      tr <- cs$model$trees[[k]]
      m <- length(tr$cover)
      leaf <- tr$children_left < 0L
      want <- leaf_weights(cs$nodes[, k], cs$inbag[, k], m)
      expect_equal(tr$cover[leaf], want[leaf], info = paste(engine, k))
      # Every leaf was grown on in-bag rows: none has cover 0.
      expect_true(all(tr$cover[leaf] > 0), info = paste(engine, k))
      # Inner nodes hold the sum of their children, the root the bootstrap size.
      inner <- which(!leaf)
      expect_equal(tr$cover[inner], tr$cover[tr$children_left[inner] + 1L] +
                     tr$cover[tr$children_right[inner] + 1L], info = paste(engine, k))
      expect_equal(tr$cover[1], sum(cs$inbag[, k]))
      # The in-bag counts are not all alike, so this differs from counting every row.
      all_rows <- leaf_weights(cs$nodes[, k], rep(1, n), m)
      expect_false(isTRUE(all.equal(tr$cover[leaf], all_rows[leaf])))
    }
    # The baseline is the mean over trees of the in-bag mean of the leaf values.
    s <- mivra_shap(cs$model, inbag_data()$x)
    tree_means <- vapply(seq_along(cs$model$trees), function(k) {
      v <- cs$model$trees[[k]]$value[cs$nodes[, k] + 1L]
      sum(cs$inbag[, k] * v) / sum(cs$inbag[, k])
    }, 0)
    expect_equal(attr(s, "baseline"), mean(tree_means), tolerance = 1e-12, info = engine)
    expect_equal(unname(rowSums(s)) + attr(s, "baseline"), cs$pred, tolerance = 1e-10,
                 info = engine)
  }
})

test_that("forests without in-bag counts count every row of train_x", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  cases <- inbag_cases(keep = FALSE)
  for (engine in names(cases)) {
    cs <- cases[[engine]]
    for (k in seq_along(cs$model$trees)) {
      tr <- cs$model$trees[[k]]
      leaf <- tr$children_left < 0L
      want <- tabulate(cs$nodes[, k] + 1L, length(tr$cover))
      expect_equal(tr$cover[leaf], want[leaf], info = paste(engine, k))
      expect_equal(tr$cover[1], nrow(cs$nodes))
    }
  }
})

test_that("in-bag counts need the training rows as train_x", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  d <- inbag_data()
  rg <- ranger::ranger(x = d$x, y = d$y, num.trees = 2, keep.inbag = TRUE, seed = 1,
                       num.threads = 1)
  set.seed(2)
  rf <- randomForest::randomForest(d$x, d$y, ntree = 2, keep.inbag = TRUE)
  cases <- list(
    list(quote(ranger_model(rg, d$x[1:50, ])), "`train_x` has 50 rows.*in-bag counts for 111"),
    list(quote(randomforest_model(rf, d$x[-1, ])), "`train_x` has 110 rows.*in-bag counts for 111"),
    list(quote(mivra_shap(rg, d$x, train_x = d$x[1:3, ])),
         "`train_x` has 3 rows.*in-bag counts for 111"))
  for (k in cases) expect_error(eval(k[[1]]), k[[2]], info = deparse(k[[1]]))
})
