# Every refusal is a classed condition: "mivra_error" and a subclass naming
# the kind of fault, whatever route raised it (R checks or native code).

test_that("each kind of fault raises its own class of mivra_error", {
  set.seed(111)
  model <- random_engine_model(trees = 2, p = 3, leaves = 4)
  x <- random_engine_x(10, 3)
  y <- rnorm(10)
  bad_tree <- model$trees[[1]]
  bad_tree$children_left[1] <- 0L
  unchecked <- model
  unchecked$trees[[1]] <- bad_tree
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
         "mivra_internal_error"))
  for (k in cases) {
    err <- tryCatch(eval(k[[1]]), error = identity)
    expect_s3_class(err, k[[2]])
    expect_s3_class(err, "mivra_error")
    expect_null(conditionCall(err))
  }
  internal <- tryCatch(eval(cases[[12]][[1]]), error = identity)
  expect_match(conditionMessage(internal), "^Internal error in mivra: .*please report it")
})
