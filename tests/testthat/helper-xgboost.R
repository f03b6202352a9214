# Reading the xgboost fixtures written by tools/make_xgb_fixtures.py.

fixture_path <- function(name) test_path("fixtures", name)

# Rounds doubles to single precision (writeBin converts with a C cast).
as_single <- function(v) readBin(writeBin(as.numeric(v), raw(), size = 4), "double", n = length(v), size = 4)

# xgboost sends a sample left when value < threshold, both in single
# precision; the native rule sends it left when threshold >= value in double.
# The fixture rows are single-precision numbers, so a double threshold T with
# previous_float(t) <= T < t sends exactly the rows with value < t left.
# t - |t| 2^-30 lies in that gap (the float gap below t is at least |t| 2^-25
# wide for normal floats); at t = 0 the gap below is [-2^-149, 0).
split_threshold <- function(t) {
  t <- as_single(t)
  ifelse(t == 0, -2^-160, t - abs(t) * 2^-30)
}

# One xgboost tree (a list from jsonlite) as the six arrays of
# _mivra_compute_treeshap. Leaves keep their value in split_conditions; the
# cover of a node is its hessian sum.
xgb_tree_arrays <- function(tree, threshold_map = split_threshold) {
  leaf <- tree$left_children < 0
  make_tree(left = tree$left_children, right = tree$right_children, feature = tree$split_indices,
            threshold = ifelse(leaf, NaN, threshold_map(tree$split_conditions)),
            value = ifelse(leaf, tree$split_conditions, NaN), cover = tree$sum_hessian)
}

read_xgb_fixture <- function(threshold_map = split_threshold) {
  model <- jsonlite::fromJSON(fixture_path("xgb_model.json"), simplifyDataFrame = FALSE)
  trees <- lapply(model$learner$gradient_booster$model$trees, xgb_tree_arrays, threshold_map)
  base_score <- as.numeric(model$learner$learner_model_param$base_score)
  rows <- as.matrix(utils::read.csv(fixture_path("xgb_rows.csv")))
  dimnames(rows) <- NULL
  contribs <- as.matrix(utils::read.csv(fixture_path("xgb_contribs.csv")))
  pred <- utils::read.csv(fixture_path("xgb_pred.csv"))
  list(trees = trees, base_score = base_score, x = rows, contribs = unname(contribs),
       prediction = pred$prediction, leaf = unname(as.matrix(pred[, -1])))
}
