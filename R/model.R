# The ensemble record shared by every adapter.
#
# A model is F(x) = base_score + sum_t scale[t] * f_t(x). General trees are
# kept as node tables (0-based children, -1 at leaves) with a split rule:
#   "le"       left when x <= threshold in double (ranger, randomForest);
#   "float_le" left when float(x) <= float(threshold) (CatBoost trees
#              rewritten as general trees);
#   "float_lt" left when float(x) < float(threshold) (XGBoost);
# a missing value goes to the child named by default_left. A general tree may
# also split nodes by sets of categories (`categories`, see
# check_category_sets()), under any rule. Symmetric trees are
# kept in heap layout (level 0 first) and go right when float(x) > border.
# `averaging` marks a model whose trees are averaged (random forests) rather
# than fitted one after the other: its R-squared shares take the symmetric
# rule over trees by default.
#
# `levels` says how the fit read each feature: NULL for a source that reads
# numbers only, or a list with one entry per feature, NULL for a numeric
# feature and, for a feature the fit saw as a factor, the level labels in the
# order of their codes (the fit splits on the code, 1 for the first label).
# model_matrix() turns factor and character columns into these codes by label.
#
# `refuse_nan` marks a model whose own software does not treat a NaN that is
# not NA as missing (gbm): model_matrix() then refuses such values for every
# verb and predict(), since the two would route them differently. A model
# read from a ranger probability forest also keeps `class` (the class whose
# probability it is) and `classes` (all of the forest's classes), so that its
# verbs take the classes as `y`.
#
# `trunc_categories` marks, one TRUE or FALSE per feature, the features whose
# source reads a value as a category by cutting it toward zero (LightGBM:
# -0.5 is category 0), where the level-set splits cut down (-0.5 is no
# category); model_matrix() reads values of such a feature between -1 and 0
# as 0. NULL when no feature is read so.
#
# `link` is "identity" for a model whose output is the prediction itself, or
# "logit" for a binary classifier whose output is the margin (log-odds) of
# the probability of class 1: its R-squared verbs decompose the log-loss of a
# 0/1 response (McFadden's pseudo-R-squared) and its TreeSHAP values are on
# the margin. "softmax" marks a model of one margin per class whose class
# probabilities are the softmax of the margins (multinomial boosters).
#
# `n_classes` is the number of outputs: 1 for a model of one output (a
# regression, a binary classifier, one class of a forest), else one output
# per class, K >= 2: tree t then adds to output `tree_class[t]` (0-based),
# every output starts from its own entry of `base_score` (length K), and
# `classes` may name the outputs (the fit's class labels, in the order of
# the outputs). With the "identity" link the outputs are the class
# probabilities (forests: vote shares, leaf probabilities) and the squared
# error is summed over the classes (the pooled Brier score).
# `tree_round` (softmax boosters) gives each tree its 0-based boosting
# round: the trees fitted together in one iteration, which the log-loss
# shares take as one step (NULL: every tree a round of its own).

new_mivra_model <- function(kind, trees, base_score, scale, feature_names, n_features,
                            source, rule = NA_character_, nan_right = NULL, levels = NULL,
                            averaging = FALSE, refuse_nan = FALSE, link = "identity",
                            trunc_categories = NULL, n_classes = 1L, tree_class = NULL,
                            classes = NULL, tree_round = NULL) {
  check_feature_count(n_features)
  # A model without names gets x1..xp for its results, but is flagged so that
  # the columns of `x` are never matched against these invented names.
  named <- !is.null(feature_names)
  if (!named) feature_names <- paste0("x", seq_len(n_features))
  model <- structure(list(kind = kind, trees = trees, base_score = as.double(base_score),
                          scale = as.double(scale), feature_names = as.character(feature_names),
                          n_features = as.integer(n_features), source = source, rule = rule,
                          nan_right = if (is.null(nan_right)) logical(n_features) else nan_right,
                          named_features = named, levels = levels,
                          averaging = isTRUE(averaging), refuse_nan = refuse_nan, link = link,
                          trunc_categories = trunc_categories,
                          n_classes = n_classes),
                     class = "mivra_model")
  # Fields of models with one output per class, absent otherwise.
  model$tree_class <- tree_class
  model$classes <- if (!is.null(classes)) as.character(classes)
  model$tree_round <- tree_round
  validate_mivra_model(model)
}

check_feature_count <- function(n_features) {
  if (!is.numeric(n_features) || length(n_features) != 1L || !is.finite(n_features) ||
      n_features < 1 || n_features != round(n_features) || n_features > .Machine$integer.max) {
    abort("The number of features must be one positive whole number, not ",
         paste(format(n_features), collapse = ", "), ".", class = "mivra_model_error")
  }
  # Names and per-feature results are allocated per feature: a file that
  # claims more features than any real model has is refused up front.
  if (n_features > max_features) {
    abort(sprintf("The model claims %.0f features; at most %d are supported.", n_features,
                 max_features), class = "mivra_model_error")
  }
}

max_features <- 10000000L

validate_mivra_model <- function(model) {
  p <- model$n_features
  if (length(model$feature_names) != p || anyDuplicated(model$feature_names)) {
    abort("The model's feature names must be ", p, " distinct names.", class = "mivra_model_error")
  }
  if (length(model$scale) != length(model$trees)) {
    abort("The model needs one scale factor per tree.", class = "mivra_model_error")
  }
  if (any(!is.finite(model$scale))) {
    abort("The model's scale factors must be finite numbers; tree ",
         which(!is.finite(model$scale))[1], " has ", model$scale[!is.finite(model$scale)][1], ".",
          class = "mivra_model_error")
  }
  check_model_outputs(model)
  check_tree_rounds(model)
  nr <- model$nan_right
  if (!is.logical(nr) || length(nr) != p || anyNA(nr)) {
    abort("`nan_right` must hold one TRUE or FALSE per feature (", p, "), not ",
         length(nr), " value(s).", class = "mivra_model_error")
  }
  tc <- model$trunc_categories
  if (!is.null(tc) && (!is.logical(tc) || length(tc) != p || anyNA(tc))) {
    abort("`trunc_categories` must be NULL or hold one TRUE or FALSE per feature (", p, "), not ",
         length(tc), " value(s).", class = "mivra_model_error")
  }
  check_feature_levels(model$levels, model$feature_names)
  if (!is.logical(model$refuse_nan) || length(model$refuse_nan) != 1L || is.na(model$refuse_nan)) {
    abort("`refuse_nan` must be TRUE or FALSE.", class = "mivra_argument_error")
  }
  if (!is.character(model$link) || length(model$link) != 1L ||
      !model$link %in% c("identity", "logit", "softmax")) {
    abort("The model's link must be \"identity\", \"logit\" or \"softmax\".",
          class = "mivra_argument_error")
  }
  check <- if (model$kind == "general") check_general_tree else check_symmetric_tree
  for (t in seq_along(model$trees)) check(model$trees[[t]], t, p)
  model
}

# The outputs of a model: one base score per output, and with several
# outputs (one per class) the class of every tree and the labels, if any.
check_model_outputs <- function(model) {
  k <- model$n_classes
  if (is.null(k)) k <- 1L
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k < 1 || k != round(k) || k > 1e6) {
    abort("The model's number of classes `n_classes` must be one whole number of at least 1.",
          class = "mivra_model_error")
  }
  b <- model$base_score
  if (!is.numeric(b) || length(b) != k || any(!is.finite(b))) {
    abort(if (k == 1L) "The model's base score must be one finite number." else
            sprintf("The model's base score must be %d finite numbers, one per class.", k),
          class = "mivra_model_error")
  }
  tc <- model$tree_class
  n_trees <- length(model$trees)
  if (k == 1L && !is.null(tc)) {
    abort("A model of one output has no `tree_class`.", class = "mivra_model_error")
  }
  if (k > 1L) {
    if (!is.numeric(tc) || length(tc) != n_trees || anyNA(tc) || any(tc != round(tc))) {
      abort(sprintf("`tree_class` must hold one class (0..%d) per tree (%d).", k - 1L, n_trees),
            class = "mivra_model_error")
    }
    bad <- which(tc < 0 | tc >= k)
    if (length(bad)) {
      abort(sprintf("Tree %d belongs to class %g; the classes are 0..%d.", bad[1], tc[bad[1]],
                    k - 1L), class = "mivra_model_error")
    }
  }
  cl <- model$classes
  if (!is.null(cl) && (!is.character(cl) || anyNA(cl) || anyDuplicated(cl) ||
                       (k > 1L && length(cl) != k))) {
    abort("The model's `classes` must be distinct labels", if (k > 1L) sprintf(", one per class (%d)", k),
          ".", class = "mivra_model_error")
  }
  invisible()
}

# The boosting rounds of a softmax booster (0-based, one per tree, counting
# up from 0 in steps of at most 1), or NULL: every tree a round of its own.
check_tree_rounds <- function(model) {
  r <- model$tree_round
  if (is.null(r)) return(invisible())
  n <- length(model$trees)
  if (!is.numeric(r) || length(r) != n || anyNA(r) || any(r != round(r)) ||
      (n > 0L && (r[1L] != 0 || any(diff(r) < 0 | diff(r) > 1)))) {
    abort(sprintf("`tree_round` must give each of the %d trees its boosting round, counting up from 0.", n),
          class = "mivra_model_error")
  }
  invisible()
}

# Number of outputs of a model (records made before n_classes have one).
model_outputs <- function(model) if (is.null(model$n_classes)) 1L else as.integer(model$n_classes)

# Labels of a K-output model's classes: the fit's, else "0".."K-1".
class_labels <- function(model) {
  if (!is.null(model$classes) && length(model$classes) == model_outputs(model)) {
    model$classes
  } else as.character(seq_len(model_outputs(model)) - 1L)
}

check_feature_levels <- function(levels, names) {
  if (is.null(levels)) return(invisible())
  if (!is.list(levels) || length(levels) != length(names)) {
    abort("The model's factor levels must be a list with one entry per feature (",
         length(names), ").", class = "mivra_model_error")
  }
  for (j in seq_along(levels)) {
    lv <- levels[[j]]
    if (!is.null(lv) && (!is.character(lv) || !length(lv) || anyNA(lv) || anyDuplicated(lv))) {
      abort("The levels of feature ", names[j], " must be distinct labels (or NULL for a ",
           "numeric feature).", class = "mivra_model_error")
    }
  }
  invisible()
}

tree_error <- function(t, ...) abort("Tree ", t, ": ", ..., class = "mivra_model_error")

# Fails unless every name in `need` is a field of the tree.
require_tree_fields <- function(tree, need, t) {
  miss <- need[vapply(need, function(k) is.null(tree[[k]]), TRUE)]
  if (length(miss)) tree_error(t, "missing ", paste(miss, collapse = ", "), ".")
}

# 0-based nodes reachable from the root, level by level; NULL when the child
# arrays cannot be walked (an index out of range or missing, a child without
# its sibling, a node reached twice), which the structure check reports.
reachable_nodes <- function(cl, cr) {
  m <- length(cl)
  if (m < 1L || length(cr) != m || anyNA(cl) || anyNA(cr)) return(NULL)
  seen <- logical(m)
  seen[1L] <- TRUE
  frontier <- 0L
  while (length(frontier)) {
    internal <- frontier[cl[frontier + 1L] >= 0L]
    kids <- as.integer(c(cl[internal + 1L], cr[internal + 1L]))
    if (any(kids < 0L | kids >= m) || anyDuplicated(kids) || any(seen[kids + 1L])) return(NULL)
    seen[kids + 1L] <- TRUE
    frontier <- kids
  }
  which(seen) - 1L
}

# Per-node arrays of the tree layouts the adapters read.
node_fields <- c("children_left", "children_right", "feature", "threshold", "value", "cover",
                 "default_left", "categories", "sample_weight", "init_prediction")

# Drops the nodes that cannot be reached from the root (XGBoost keeps the
# nodes it prunes in its arrays) and renumbers the children of the rest,
# keeping their order. A tree whose arrays differ in length or cannot be
# walked is returned as it is, for the checks to report.
compact_general_tree <- function(tree) {
  cl <- tree$children_left
  m <- length(cl)
  present <- intersect(node_fields, names(tree))
  if (any(lengths(tree[present]) != m)) return(tree)
  keep <- reachable_nodes(cl, tree$children_right)
  if (is.null(keep) || length(keep) == m) return(tree)
  new_index <- rep(-1L, m)
  new_index[keep + 1L] <- seq_along(keep) - 1L
  for (k in present) tree[[k]] <- tree[[k]][keep + 1L]
  for (k in c("children_left", "children_right")) {
    kid <- tree[[k]]
    inner <- kid >= 0
    kid[inner] <- new_index[kid[inner] + 1L]
    tree[[k]] <- kid
  }
  if (!is.null(tree$node_count)) tree$node_count <- length(keep)
  tree
}

# Children are 0-based node indices (-1 at leaves); every node but the root
# has exactly one parent and is reachable from the root.
check_tree_structure <- function(cl, cr, t) {
  m <- length(cl)
  internal <- cl >= 0L
  if (m < 1L || length(cr) != m || any(is.na(cl) | is.na(cr)) || any(internal != (cr >= 0L)) ||
      any(c(cl[internal], cr[internal]) >= m)) {
    tree_error(t, "children must be node indices in 0..", m - 1L, " (or -1 at leaves).")
  }
  kids <- c(cl[internal], cr[internal])
  if (anyDuplicated(kids) || any(kids == 0L)) tree_error(t, "every node needs exactly one parent.")
  # When every node but the root is a child and every child comes after its
  # parent (as the fits number their nodes), following the parents from any
  # node ends at the root: every node is reachable without walking the tree.
  if (length(kids) == m - 1L && all(kids > rep(which(internal) - 1L, 2L))) return(invisible(kids))
  reached <- reachable_nodes(cl, cr)
  if (length(reached) != m) {
    lost <- setdiff(seq_len(m) - 1L, reached)
    tree_error(t, "node ", lost[1], " is not reachable from the root.")
  }
  invisible(kids)
}

check_general_tree <- function(tree, t, p) {
  need <- c("children_left", "children_right", "feature", "threshold", "value", "cover",
            "default_left")
  require_tree_fields(tree, need, t)
  m <- length(tree$children_left)
  if (m < 1L || any(lengths(tree[need]) != m)) {
    tree_error(t, "node arrays must have the same positive length.")
  }
  cl <- tree$children_left
  cr <- tree$children_right
  kids <- check_tree_structure(cl, cr, t)
  internal <- cl >= 0L
  f <- tree$feature[internal]
  if (any(is.na(f) | f < 0L | f >= p)) tree_error(t, "split features must lie in 0..", p - 1L, ".")
  at_set <- check_category_sets(tree$categories, internal, t)
  th <- tree$threshold
  if (any(is.na(th[internal & !at_set]))) {
    tree_error(t, "node ", which(internal & !at_set & is.na(th))[1] - 1L, " splits at a missing ",
               "(NA/NaN) threshold.")
  }
  if (anyNA(tree$default_left[internal])) {
    tree_error(t, "default_left must be TRUE or FALSE at every split.")
  }
  if (any(!is.finite(tree$value[!internal]))) tree_error(t, "leaf values must be finite.")
  # The root's cover weighs nothing (branch probabilities compare siblings),
  # so only the covers of children are checked; a zero cover is allowed.
  cov <- tree$cover[kids + 1L]
  bad <- !is.finite(cov) | cov < 0
  if (any(bad)) {
    tree_error(t, "node ", kids[bad][1], " has cover ", cov[bad][1],
               "; child covers must be finite and non-negative.")
  }
  invisible(TRUE)
}

# Level-set splits: `categories` is NULL (threshold splits only) or a list
# with one entry per node, NULL at leaves and threshold splits and, at a node
# that splits by a set of categories, the categories that go left: whole
# numbers in 0..max_category (the codes 1..K of a factor's levels, or a
# source's own category numbers). Every other value goes right and a missing
# value follows default_left; the threshold of such a node is not used.
# Returns which nodes split by a set.
check_category_sets <- function(sets, internal, t) {
  m <- length(internal)
  if (is.null(sets)) return(logical(m))
  if (!is.list(sets) || length(sets) != m) {
    tree_error(t, "`categories` must be a list with one entry per node (", m, ").")
  }
  at_set <- lengths(sets) > 0L | !vapply(sets, is.null, TRUE)
  bad_leaf <- which(at_set & !internal)
  if (length(bad_leaf)) tree_error(t, "leaf ", bad_leaf[1] - 1L, " has a set of categories.")
  for (v in which(at_set)) {
    s <- sets[[v]]
    if (!is.numeric(s) || !length(s) || anyNA(s) || any(s != floor(s)) || any(s < 0) ||
        any(s > max_category)) {
      tree_error(t, "node ", v - 1L, " splits by a set of categories that must be non-empty ",
                 "whole numbers in 0..", max_category, ", not ",
                 if (is.numeric(s) || is.logical(s) || is.character(s)) {
                   paste0("(", paste(utils::head(format(s), 5L), collapse = ", "), ")")
                 } else class(s)[1], ".")
    }
  }
  at_set
}

# Largest category code of a level-set split (the engine keeps sets as
# bitsets, sized by their largest code).
max_category <- 16777215

check_symmetric_tree <- function(tree, t, p) {
  need <- c("children_left", "children_right", "feature", "threshold", "n_node_samples",
            "value", "max_depth", "node_count")
  require_tree_fields(tree, need, t)
  d <- tree$max_depth
  if (!is.numeric(d) || length(d) != 1L || is.na(d) || d < 0 || d > 29 || d != round(d)) {
    tree_error(t, "depth must lie in 0..29.")
  }
  m <- 2^(d + 1) - 1
  if (length(tree$node_count) != 1L || !isTRUE(tree$node_count == m)) {
    tree_error(t, "node_count must be 2^(max_depth + 1) - 1 = ", m, " for depth ", d, ".")
  }
  arrays <- setdiff(need, c("max_depth", "node_count"))
  off <- arrays[lengths(tree[arrays]) != m]
  if (length(off)) {
    tree_error(t, off[1], " has ", length(tree[[off[1]]]), " entries; a symmetric tree of ",
               "depth ", d, " has ", m, " nodes.")
  }
  internal <- seq_len(2^d - 1)
  f <- tree$feature[internal]
  if (any(is.na(f) | f >= p | f < 0)) tree_error(t, "split features must lie in 0..", p - 1L, ".")
  if (anyNA(tree$threshold[internal])) {
    tree_error(t, "node ", which(is.na(tree$threshold[internal]))[1] - 1L, " splits at a missing ",
               "(NA/NaN) threshold.")
  }
  cov <- tree$n_node_samples
  if (any(!is.finite(cov) | cov < 0)) {
    tree_error(t, "node ", which(!is.finite(cov) | cov < 0)[1] - 1L, " has cover ",
               cov[!is.finite(cov) | cov < 0][1], "; covers must be finite and non-negative.")
  }
  if (any(!is.finite(tree$value[seq(2^d, m)]))) tree_error(t, "leaf values must be finite.")
  invisible(TRUE)
}

#' @export
print.mivra_model <- function(x, ...) {
  kind <- if (x$kind == "general") "binary" else "symmetric"
  k <- model_outputs(x)
  if (k > 1L) {
    what <- switch(x$link, softmax = "margins, softmax probabilities", logit = "one-against-the-rest margins",
                   "probabilities")
    cat(sprintf("<mivra model from %s: %d %s trees over %d features, %d classes (%s): %s>\n",
                x$source, length(x$trees), kind, x$n_features, k, what,
                paste(class_labels(x), collapse = ", ")))
    return(invisible(x))
  }
  cat(sprintf("<mivra model from %s: %d %s trees over %d features, base score %g%s>\n",
              x$source, length(x$trees), kind, x$n_features, x$base_score,
              if (is_logit(x)) " (binary classifier; margin in log-odds)" else ""))
  invisible(x)
}

# Parents and a top-down order of the nodes of a general tree.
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

# Whether the model is a binary classifier whose output is a logit margin.
is_logit <- function(model) identical(model$link, "logit")
