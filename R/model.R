# The ensemble record shared by every adapter.
#
# A model is F(x) = base_score + sum_t scale[t] * f_t(x). General trees are
# kept as node tables (0-based children, -1 at leaves) with a split rule:
#   "le"       left when x <= threshold in double (ranger, randomForest);
#   "float_le" left when float(x) <= float(threshold) (CatBoost trees
#              rewritten as general trees);
#   "float_lt" left when float(x) < float(threshold) (XGBoost);
# a missing value goes to the child named by default_left. Symmetric trees are
# kept in heap layout (level 0 first) and go right when float(x) > border.

new_mivra_model <- function(kind, trees, base_score, scale, feature_names, n_features,
                            source, rule = NA_character_, nan_right = NULL) {
  if (is.null(feature_names)) feature_names <- paste0("x", seq_len(n_features))
  model <- structure(list(kind = kind, trees = trees, base_score = as.double(base_score),
                          scale = as.double(scale), feature_names = as.character(feature_names),
                          n_features = as.integer(n_features), source = source, rule = rule,
                          nan_right = if (is.null(nan_right)) logical(n_features) else nan_right),
                     class = "mivra_model")
  validate_mivra_model(model)
}

validate_mivra_model <- function(model) {
  p <- model$n_features
  if (length(model$feature_names) != p || anyDuplicated(model$feature_names)) {
    stop("The model's feature names must be ", p, " distinct names.", call. = FALSE)
  }
  if (length(model$scale) != length(model$trees)) {
    stop("The model needs one scale factor per tree.", call. = FALSE)
  }
  if (length(model$base_score) != 1L || !is.finite(model$base_score)) {
    stop("The model's base score must be one finite number.", call. = FALSE)
  }
  check <- if (model$kind == "general") check_general_tree else check_symmetric_tree
  for (t in seq_along(model$trees)) check(model$trees[[t]], t, p)
  model
}

tree_error <- function(t, ...) stop("Tree ", t, ": ", ..., call. = FALSE)

check_general_tree <- function(tree, t, p) {
  need <- c("children_left", "children_right", "feature", "threshold", "value", "cover",
            "default_left")
  miss <- setdiff(need, names(tree))
  if (length(miss)) tree_error(t, "missing ", paste(miss, collapse = ", "), ".")
  m <- length(tree$children_left)
  if (m < 1L || any(lengths(tree[need]) != m)) {
    tree_error(t, "node arrays must have the same positive length.")
  }
  cl <- tree$children_left
  cr <- tree$children_right
  internal <- cl >= 0L
  if (any(is.na(cl) | is.na(cr)) || any(internal != (cr >= 0L)) ||
      any(c(cl[internal], cr[internal]) >= m)) {
    tree_error(t, "children must be node indices in 0..", m - 1L, " (or -1 at leaves).")
  }
  kids <- c(cl[internal], cr[internal])
  if (anyDuplicated(kids) || any(kids == 0L)) tree_error(t, "every node needs exactly one parent.")
  f <- tree$feature[internal]
  if (any(is.na(f) | f < 0L | f >= p)) tree_error(t, "split features must lie in 0..", p - 1L, ".")
  if (any(!is.finite(tree$value[!internal]))) tree_error(t, "leaf values must be finite.")
  cov <- tree$cover
  if (any(!is.finite(cov[kids]) | cov[kids] < 0) ||
      any(cov[cl[internal] + 1L] + cov[cr[internal] + 1L] <= 0)) {
    tree_error(t, "child covers must be finite, non-negative and have a positive sum.")
  }
  invisible(TRUE)
}

check_symmetric_tree <- function(tree, t, p) {
  need <- c("children_left", "children_right", "feature", "threshold", "n_node_samples",
            "value", "max_depth", "node_count")
  miss <- setdiff(need, names(tree))
  if (length(miss)) tree_error(t, "missing ", paste(miss, collapse = ", "), ".")
  d <- tree$max_depth
  if (length(d) != 1L || is.na(d) || d < 0 || d > 29) tree_error(t, "depth must lie in 0..29.")
  if (d > 0 && any(tree$feature[seq_len(2^d - 1)] >= p | tree$feature[seq_len(2^d - 1)] < 0)) {
    tree_error(t, "split features must lie in 0..", p - 1L, ".")
  }
  invisible(TRUE)
}

#' @export
print.mivra_model <- function(x, ...) {
  kind <- if (x$kind == "general") "binary" else "symmetric"
  cat(sprintf("<mivra model from %s: %d %s trees over %d features, base score %g>\n",
              x$source, length(x$trees), kind, x$n_features, x$base_score))
  invisible(x)
}

# Depth-first orders and per-node quantities of a general tree.
node_parents <- function(tree) {
  m <- length(tree$children_left)
  parent <- rep(-1L, m)
  internal <- which(tree$children_left >= 0L)
  parent[tree$children_left[internal] + 1L] <- internal - 1L
  parent[tree$children_right[internal] + 1L] <- internal - 1L
  parent
}

# Nodes in an order where every parent comes before its children.
top_down_order <- function(tree) {
  order <- 0L
  frontier <- 0L
  while (length(frontier)) {
    internal <- frontier[tree$children_left[frontier + 1L] >= 0L]
    frontier <- c(tree$children_left[internal + 1L], tree$children_right[internal + 1L])
    order <- c(order, frontier)
  }
  order
}

# Branch probability of every node: its cover over the sum of its and its
# sibling's covers (1 at the root).
branch_probability <- function(tree) {
  m <- length(tree$children_left)
  prob <- rep(1, m)
  internal <- which(tree$children_left >= 0L)
  l <- tree$children_left[internal] + 1L
  r <- tree$children_right[internal] + 1L
  s <- tree$cover[l] + tree$cover[r]
  prob[l] <- tree$cover[l] / s
  prob[r] <- tree$cover[r] / s
  prob
}

# Probability of reaching each node when no feature is known.
reach_probability <- function(tree) {
  prob <- branch_probability(tree)
  parent <- node_parents(tree)
  reach <- rep(1, length(prob))
  for (v in top_down_order(tree)[-1L]) reach[v + 1L] <- reach[parent[v + 1L] + 1L] * prob[v + 1L]
  reach
}

# Expected output of a tree when no feature is known.
tree_expectation <- function(tree) {
  leaves <- tree$children_left < 0L
  sum(reach_probability(tree)[leaves] * tree$value[leaves])
}

# Node list in the layout of the squared-prediction routines: a path entering
# child c multiplies by 1 / P(c), and each leaf carries its value times its
# reach probability, so that the cover-weighted expectation is recovered.
general_tree_as_t2_list <- function(tree, rule) {
  prob <- branch_probability(tree)
  if (any(prob == 0)) {
    stop("A tree has a child with zero cover; the squared-error decomposition needs ",
         "positive covers on both sides of every split.", call. = FALSE)
  }
  leaves <- tree$children_left < 0L
  depth <- node_depths(tree)
  internal_feature <- tree$feature[!leaves]
  list(children_left = as.integer(ifelse(leaves, -1L, tree$children_left)),
       children_right = as.integer(ifelse(leaves, -1L, tree$children_right)),
       feature = as.integer(ifelse(leaves, 0L, tree$feature)),
       feature_uniq = sort(unique(as.integer(internal_feature))),
       threshold = as.double(tree$threshold),
       sample_weight = 1 / prob,
       init_prediction = ifelse(leaves, tree$value * reach_probability(tree), 0),
       default_left = as.logical(tree$default_left),
       xgboost_split = identical(rule, "float_lt"),
       max_depth = as.integer(max(depth)),
       node_count = length(tree$children_left))
}

node_depths <- function(tree) {
  parent <- node_parents(tree)
  depth <- integer(length(parent))
  for (v in top_down_order(tree)[-1L]) depth[v + 1L] <- depth[parent[v + 1L] + 1L] + 1L
  depth
}
