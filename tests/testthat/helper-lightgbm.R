# Reading the LightGBM fixtures written by tools/make_lgb_fixtures.R and
# tools/make_lgb_multiclass_fixtures.R, and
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

# A 3-class fixture of tools/make_lgb_multiclass_fixtures.R ("multi" or
# "ova"): the rows' features and class codes, LightGBM's raw scores and
# probabilities (n x 3), its contributions of each class (a list of three
# n x p matrices) and expected raw scores (bias, one per class).
lgb_multiclass_fixture <- function(type) {
  rows <- read_fixture_matrix(sprintf("lgb_%s_rows.csv", type))
  p <- which(colnames(rows) == "y") - 1L
  path <- fixture(sprintf("lgb_%s_model.json", type))
  list(path = path, x = rows[, seq_len(p)], y = rows[, "y"],
       raw = unname(rows[, sprintf("raw_%d", 0:2)]), prob = unname(rows[, sprintf("prob_%d", 0:2)]),
       contrib = lapply(0:2, function(c) unname(rows[, sprintf("contrib_%d_%d", c, seq_len(p))])),
       bias = unname(rows[1L, sprintf("bias_%d", 0:2)]),
       dump = jsonlite::fromJSON(path, simplifyVector = FALSE))
}

# LightGBM's numerical decision: a missing value counts as 0 unless the
# split's missing type is "NaN"; a "Zero" split sends values within 1e-35
# (as a float) of 0 the default way, a "NaN" split missing values; all else
# goes left when value <= threshold.
# Its categorical decision (decision_type "=="): a missing value goes right;
# any other is cut toward zero to an int (C's cast; a value beyond the ints
# becomes INT_MIN on x86) and goes left when that is one of the categories
# the threshold lists ("1||3||5"), right otherwise (negative ones too).
lgb_goes_left <- function(node, v) {
  if (identical(node$decision_type, "==")) {
    if (is.na(v)) return(FALSE)
    code <- trunc(v)
    if (code < 0 || code >= 2^31) return(FALSE)
    return(code %in% lgb_categories(node))
  }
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

lgb_categories <- function(node) {
  as.numeric(strsplit(as.character(node$threshold), "||", fixed = TRUE)[[1L]])
}

# The split nodes of every tree of a dump, in one list.
lgb_split_nodes <- function(dump) {
  out <- list()
  walk <- function(node) {
    if (is.null(node$split_feature)) return()
    out[[length(out) + 1L]] <<- node
    walk(node$left_child)
    walk(node$right_child)
  }
  for (tree in dump$tree_info) walk(tree$tree_structure)
  out
}

# v(S) of one dump tree for one row: a feature in `known` (1-based) sends the
# row by LightGBM's own decision, any other weighs both children by their
# counts of training rows.
lgb_brute_value <- function(node, row, known) {
  if (is.null(node$split_feature)) return(node$leaf_value)
  f <- node$split_feature + 1L
  if (f %in% known) {
    child <- if (lgb_goes_left(node, row[f])) node$left_child else node$right_child
    return(lgb_brute_value(child, row, known))
  }
  (lgb_count(node$left_child) * lgb_brute_value(node$left_child, row, known) +
     lgb_count(node$right_child) * lgb_brute_value(node$right_child, row, known)) /
    node$internal_count
}

# Per-row shares of a loss by enumeration over the subsets of each dump
# tree's features: tree t plays u(S) = loss(y, m + w (E[f_t | x_S] - E f_t))
# on top of the running margin m (the model's expectation, then the earlier
# centred trees times w); w is the weight of every tree. loss(y, z) is the
# loss of outcome y at output z.
lgb_brute_loss <- function(dump, x, y, loss, w = 1) {
  trees <- lapply(dump$tree_info, `[[`, "tree_structure")
  out <- matrix(0, nrow(x), ncol(x))
  expected <- vapply(trees, function(tree) lgb_brute_value(tree, x[1, ], integer(0)), 0)
  for (i in seq_len(nrow(x))) {
    # The centred trees in order, from the model's expected output.
    m <- w * sum(expected)
    for (t in seq_along(trees)) {
      tree <- trees[[t]]
      feats <- sort(unique(vapply(lgb_split_nodes(list(tree_info = list(list(
        tree_structure = tree)))), function(node) node$split_feature + 1, 0)))
      k <- length(feats)
      u <- vapply(0:(2^k - 1), function(mask) {
        known <- feats[bitwAnd(mask, 2^(seq_len(k) - 1)) > 0]
        loss(y[i], m + w * (lgb_brute_value(tree, x[i, ], known) - expected[t]))
      }, 0)
      out[i, feats] <- out[i, feats] + shapley_from_table(u, k)
      m <- m + w * (lgb_tree_output(tree, x[i, ]) - expected[t])
    }
  }
  out
}
