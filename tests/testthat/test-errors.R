# Every refusal is a classed condition: "mivra_error" and a subclass naming
# the kind of fault, whatever route raised it (R checks or native code).

# The condition err (caught) is a mivra_error of class `class`, without a call.
expect_mivra_class <- function(err, class) {
  expect_s3_class(err, class)
  expect_s3_class(err, "mivra_error")
  expect_null(conditionCall(err))
}

# A tree of p - 1 splits, each on its own feature: split v sends rows left
# to a leaf and right to split v + 1.
chain_tree <- function(p) {
  splits <- p - 1L
  m <- 2L * splits + 1L
  left <- right <- feature <- rep(-1L, m)
  at <- 2L * seq_len(splits) - 1L  # 1-based positions of the splits
  left[at] <- at            # 0-based: the leaf just after the split
  right[at] <- at + 1L      # the next split, or the last leaf
  feature[at] <- seq_len(splits) - 1L
  list(children_left = left, children_right = right, feature = feature,
       threshold = rep(0, m), value = ifelse(left < 0L, seq_len(m) / m, 0), cover = rep(1, m),
       default_left = rep(FALSE, m))
}

# A C++ exception of class `type` as Rcpp raises it in R.
native_exception <- function(type, message) {
  stop(structure(class = c(type, "C++Error", "error", "condition"),
                 list(message = message, call = NULL)))
}

test_that("each kind of fault raises its own class of mivra_error", {
  set.seed(111)
  model <- random_engine_model(trees = 2, p = 3, leaves = 4)
  x <- random_engine_x(10, 3)
  y <- rnorm(10)
  bad_tree <- model$trees[[1]]
  bad_tree$children_left[1] <- 0L
  unchecked <- model
  unchecked$trees[[1]] <- bad_tree
  # A logit tree over 14 features, past the 12 of exact log-loss games, and
  # a model of 21 features, past the 20 players of the exact whole-model game.
  wide_logit <- general_trees_model(list(chain_tree(15)), 14, link = "logit")
  x14 <- random_engine_x(10, 14)
  wide <- random_engine_model(trees = 1, p = 21, leaves = 3)
  x21 <- random_engine_x(10, 21)
  cases <- list(
    list(quote(mivra_rsq(model, x, y, threads = 0)), "mivra_argument_error"),
    list(quote(mivra_rsq(model, x, y, trees = "any")), "mivra_argument_error"),
    list(quote(mivra_rsq(model, x, y, foo = 1)), "mivra_argument_error"),
    list(quote(mivra_rsq(model, x, y[-1])), "mivra_data_error"),
    list(quote(mivra_shap(model, x[, 1:2])), "mivra_data_error"),
    list(quote(mivra_rsq(model, x, rep(1, 10))), "mivra_data_error"),
    list(quote(general_trees_model(list(bad_tree), 3)), "mivra_model_error"),
    list(quote(xgboost_model(as.raw(c(0x7b, 0x55, 0x01)))), "mivra_model_error"),
    list(quote(xgboost_model(sub("reg:squarederror", "reg:gamma", paste(readLines(
      fixture("xgb_tiny.json"), warn = FALSE), collapse = "")))), "mivra_unsupported_error"),
    list(quote(mivra_rsq(list(), x, y)), "mivra_unsupported_error"),
    # The native engine's own checks, reached past the R ones.
    list(quote(mivra:::engine_run(unchecked, x, y)), "mivra_model_error"),
    list(quote(mivra:::engine_run(model, x, y, players = list(player = 0L, n_players = 1L))),
         "mivra_internal_error"),
    # Choices read by match.arg().
    list(quote(predict(model, x, type = "bogus")), "mivra_argument_error"),
    list(quote(general_trees_model(model$trees, 3, rule = "lt")), "mivra_argument_error"),
    list(quote(general_trees_model(model$trees, 3, link = c("logit", "identity", "x"))),
         "mivra_argument_error"),
    # Options the native engine refuses.
    list(quote(mivra_rsq(wide_logit, x14, rep(0:1, 5), method = "exact")), "mivra_argument_error"),
    list(quote(mivra_rsq(wide, x21, y, game = "model", method = "exact")), "mivra_argument_error"),
    list(quote(mivra:::engine_run(model, x, y, block_rows = 0L)), "mivra_argument_error"),
    list(quote(mivra:::engine_run(model, x, y, total_rows = 5)), "mivra_argument_error"),
    # What the system refuses the native code: a thread (simulated here; the
    # pool's own refusal is tested in C++), or memory.
    list(quote(mivra:::native_call(native_exception("mivra::ResourceError", "no thread"))),
         "mivra_resource_error"),
    list(quote(mivra:::native_call(native_exception("std::bad_alloc", "std::bad_alloc"))),
         "mivra_resource_error"))
  for (k in cases) expect_mivra_class(tryCatch(eval(k[[1]]), error = identity), k[[2]])
  internal <- tryCatch(eval(cases[[12]][[1]]), error = identity)
  expect_match(conditionMessage(internal), "^Internal error in mivra: .*please report it")
  refused <- tryCatch(eval(cases[[16]][[1]]), error = identity)
  expect_match(conditionMessage(refused), "at most 12")
})

# A peer's refusal of the fit it reads arrives as a model error that keeps
# the peer's message. Each case: the peer, a fit it refuses, the adapter's
# call and the peer's own call on that fit.
peer_cases <- list(
  list(peer = "gbm", fit = function() {
    set.seed(3)
    d <- data.frame(a = runif(60), b = runif(60))
    d$y <- d$a + rnorm(60, sd = 0.1)
    fit <- gbm::gbm(y ~ a + b, data = d, distribution = "gaussian", n.trees = 2,
                    interaction.depth = 1, n.minobsinnode = 5, bag.fraction = 1)
    fit$trees[[2]] <- list(1)  # a tree's arrays lost
    fit
  }, adapter = function(fit) gbm_model(fit), own = function(fit) gbm::pretty.gbm.tree(fit, 2)),
  list(peer = "xgboost", fit = function() structure(list(), class = "xgb.Booster"),
       adapter = function(fit) xgboost_model(fit),
       own = function(fit) xgboost::xgb.save.raw(fit, raw_format = "json")),
  list(peer = "lightgbm", fit = function() structure(list(), class = c("lgb.Booster", "R6")),
       adapter = function(fit) lightgbm_model(fit), own = function(fit) lightgbm::lgb.dump(fit)))

for (case in peer_cases) {
  test_that(paste0("a refusal inside ", case$peer, " arrives as a mivra_model_error"), {
    skip_if_not_installed(case$peer)
    fit <- case$fit()
    own <- tryCatch(case$own(fit), error = conditionMessage)
    err <- tryCatch(case$adapter(fit), error = identity)
    expect_mivra_class(err, "mivra_model_error")
    expect_true(grepl(own, conditionMessage(err), fixed = TRUE))
  })
}
