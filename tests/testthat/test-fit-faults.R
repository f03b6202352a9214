# Faults met on real fits of forests and classifiers, each read as the fit
# itself reads it or refused with a classed condition.

test_that("a model without trees predicts its base score and attributes nothing", {
  x <- matrix(c(1, 2, 3, 4, 5, 6), 3)
  for (link in c("identity", "logit")) {
    model <- general_trees_model(list(), 2, base_score = 0.25, link = link)
    y <- if (link == "logit") c(0, 1, 1) else c(1, 2, 4)
    expect_equal(predict(model, x, type = "link"), rep(0.25, 3), info = link)
    expect_true(all(mivra_shap(model, x) == 0), info = link)
    expect_true(all(suppressWarnings(mivra_rsq(model, x, y))$rsq == 0), info = link)
    expect_true(all(mivra_loss(model, x, y) == 0), info = link)
    expect_identical(nrow(mivra_plan(model, x, y)), 0L, info = link)
  }
})
