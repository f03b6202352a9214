# Models with one output per class.

# A 3-class record put together from the one-class records of a ranger
# probability forest: tree t of class c is a tree of record c.
stacked_class_model <- function(models) {
  m <- models[[1L]]
  m$trees <- do.call(c, lapply(models, `[[`, "trees"))
  m$scale <- do.call(c, lapply(models, `[[`, "scale"))
  m$tree_class <- rep(seq_along(models) - 1L, lengths(lapply(models, `[[`, "trees")))
  m$n_classes <- length(models)
  m$base_score <- vapply(models, `[[`, 0, "base_score")
  m$class <- NULL
  mivra:::validate_mivra_model(m)
}

three_class_data <- function(n, seed = 1) {
  set.seed(seed)
  x <- data.frame(a = rnorm(n), b = rnorm(n), c = runif(n), d = rnorm(n))
  y <- factor(ifelse(x$a + 0.5 * x$b > 0.5, "hi", ifelse(x$a - x$c < -0.5, "lo", "mid")),
              levels = c("lo", "mid", "hi"))
  list(x = x, y = y)
}

test_that("the engine's K outputs are its classes' one-output models side by side", {
  skip_if_not_installed("ranger")
  d <- three_class_data(2600)
  fit <- ranger::ranger(x = d$x, y = d$y, probability = TRUE, num.trees = 6, max.depth = 4,
                        num.threads = 1, seed = 1)
  ones <- lapply(levels(d$y), function(k) ranger_model(fit, d$x, class = k))
  m <- stacked_class_model(ones)
  xm <- as.matrix(d$x)
  r <- mivra:::engine_rows(m, xm, shap = TRUE)
  expect_identical(dim(r$prediction), c(2600L, 3L))
  expect_identical(dim(r$shap), c(2600L, 4L, 3L))
  for (k in 1:3) {
    one <- mivra:::engine_rows(ones[[k]], xm, shap = TRUE)
    expect_identical(r$prediction[, k], one$prediction)
    expect_identical(r$shap[, , k], one$shap)
    expect_identical(r$baselines[k], one$baseline)
  }
  expect_identical(mivra:::engine_rows(m, xm, shap = TRUE, chunks = 3, threads = 2)[c("prediction", "shap")],
                   r[c("prediction", "shap")])
  # Classes outside 0..K-1, and base scores not one per class, are refused.
  bad <- m
  bad$tree_class[2] <- 3L
  expect_error(mivra:::validate_mivra_model(bad), class = "mivra_model_error")
  bad <- m
  bad$base_score <- 0
  expect_error(mivra:::validate_mivra_model(bad), class = "mivra_model_error")
})
