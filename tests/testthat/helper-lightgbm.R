# Reading the LightGBM fixtures written by tools/make_lgb_fixtures.R, and
# LightGBM's prediction rule written out directly on the dump's nested nodes.

# Features, response, LightGBM's predictions and contributions of the rows
# of one fixture model; the last contribution ("bias") is the expected value.
lgb_fixture <- function(type) {
  rows <- read_fixture_matrix(sprintf("lgb_%s_rows.csv", type))
  p <- which(colnames(rows) == "y") - 1L
  list(path = fixture(sprintf("lgb_%s_model.json", type)), x = rows[, seq_len(p)],
       y = rows[, "y"], pred = rows[, "pred"], contrib = rows[, p + 2L + seq_len(p)],
       bias = rows[, "bias"],
       dump = jsonlite::fromJSON(fixture(sprintf("lgb_%s_model.json", type)),
                                 simplifyVector = FALSE))
}

# LightGBM's numerical decision: a missing value counts as 0 unless the
# split's missing type is "NaN"; a "Zero" split sends values within 1e-35
# (as a float) of 0 the default way, a "NaN" split missing values; all else
# goes left when value <= threshold.
lgb_goes_left <- function(node, v) {
  zero <- readBin(writeBin(1e-35, raw(), size = 4L), "double", size = 4L)
  type <- node$missing_type
  if (is.na(v) && type != "NaN") v <- 0
  if ((type == "Zero" && v >= -zero && v <= zero) || (type == "NaN" && is.na(v))) {
    return(isTRUE(node$default_left))
  }
  v <= node$threshold
}

# Output of one dump tree for one row, and the tree's expectation weighted by
# the counts of training rows.
lgb_tree_output <- function(node, row) {
  while (!is.null(node$split_feature)) {
    node <- if (lgb_goes_left(node, row[node$split_feature + 1L])) node$left_child else node$right_child
  }
  node$leaf_value
}

lgb_tree_expectation <- function(node) {
  if (is.null(node$split_feature)) return(node$leaf_value)
  (lgb_count(node$left_child) * lgb_tree_expectation(node$left_child) +
     lgb_count(node$right_child) * lgb_tree_expectation(node$right_child)) / node$internal_count
}

lgb_count <- function(node) if (is.null(node$split_feature)) node$leaf_count else node$internal_count
