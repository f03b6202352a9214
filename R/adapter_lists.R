#' Models from plain lists of trees
#'
#' `general_trees_model()` takes binary trees as node tables: `children_left`,
#' `children_right` (0-based, -1 at leaves), `feature` (0-based column),
#' `threshold`, `value` (leaf outputs), `cover` (training weight of each
#' node) and optionally `default_left` (where a missing value goes). Trees in
#' the squared-prediction layout (`sample_weight`, `init_prediction`) are
#' accepted too: covers and leaf values are recovered from them. Nodes not
#' reachable from the root are dropped and the rest renumbered.
#'
#' A general tree may also split nodes by sets of categories: `categories`
#' is then a list with one entry per node, `NULL` at leaves and at threshold
#' splits and, at a level-set split, the categories (whole numbers from 0 to
#' 16777215) whose rows go left. Every other value goes right (a fraction is
#' read as the whole number below it, so 2.5 is category 2) and a missing
#' value follows `default_left`; the node's threshold is not used. Under the
#' float rules the value is rounded to single precision first. A factor
#' column of `x` cannot be passed for such a feature: pass its codes.
#'
#' `symmetric_trees_model()` takes symmetric trees in heap layout
#' (`children_left`, `children_right`, `feature`, `threshold`,
#' `n_node_samples`, `value`, `max_depth`, `node_count`).
#'
#' @param trees List of trees.
#' @param n_features Number of features (columns of `x`).
#' @param base_score Prediction before the first tree.
#' @param scale Factor applied to each tree's output (recycled).
#' @param feature_names Optional feature names.
#' @param rule Split rule of general trees: `"le"` (left when x <= threshold),
#'   `"float_lt"` (left when x < threshold in single precision, as XGBoost)
#'   or `"float_le"`.
#' @param link `"identity"` (default): the model's output is its prediction.
#'   `"logit"`: a binary classifier whose output `base_score + sum(scale * f)`
#'   is the margin (log-odds) of the probability of class 1; [mivra_rsq()]
#'   then decomposes the log-loss of a 0/1 response and [mivra_shap()] gives
#'   values on the margin.
#' @return A `mivra_model`.
#' @examples
#' # One binary tree over two features: u <= 0 goes to a leaf, the rest splits
#' # on v at 1. Nodes are numbered from 0; children are -1 at leaves.
#' tree <- list(children_left = c(1, -1, 3, -1, -1), children_right = c(2, -1, 4, -1, -1),
#'              feature = c(0, -1, 1, -1, -1), threshold = c(0, 0, 1, 0, 0),
#'              value = c(0, -1, 0, 0.5, 2), cover = c(100, 50, 50, 30, 20))
#' model <- general_trees_model(list(tree), n_features = 2, feature_names = c("u", "v"))
#' set.seed(1)
#' x <- cbind(u = rnorm(100), v = rnorm(100, mean = 1))
#' y <- predict(model, x) + rnorm(100, sd = 0.3)
#' mivra_rsq(model, x, y)
#'
#' # One symmetric tree of depth 2 in heap layout: every node of a level splits
#' # on the same feature and border (level 0 on v, level 1 on u).
#' sym <- list(children_left = c(1, 3, 5, -1, -1, -1, -1),
#'             children_right = c(2, 4, 6, -1, -1, -1, -1),
#'             feature = c(1, 0, 0, 0, 0, 0, 0), threshold = c(1, 0, 0, 0, 0, 0, 0),
#'             n_node_samples = c(100, 50, 50, 20, 30, 25, 25),
#'             value = c(0, 0, 0, -1, 0, 1, 2), max_depth = 2, node_count = 7)
#' sym_model <- symmetric_trees_model(list(sym), n_features = 2, feature_names = c("u", "v"))
#' mivra_shap(sym_model, x[1:3, ])
#' @export
general_trees_model <- function(trees, n_features, base_score = 0, scale = 1,
                                feature_names = NULL, rule = c("le", "float_lt", "float_le"),
                                link = c("identity", "logit")) {
  rule <- match_choice(rule, c("le", "float_lt", "float_le"), "rule")
  link <- match_choice(link, c("identity", "logit"), "link")
  if (!is.list(trees)) abort("`trees` must be a list of trees.", class = "mivra_argument_error")
  check_list_numbers(base_score, scale)
  trees <- lapply(seq_along(trees), function(t) normalize_general_tree(trees[[t]], t, rule))
  new_mivra_model("general", trees, base_score, rep_len(scale, length(trees)), feature_names,
                  n_features, source = "list", rule = rule, link = link)
}

#' @rdname general_trees_model
#' @param nan_right Logical per feature: TRUE sends missing values right at
#'   every split of that feature (CatBoost's "Max" treatment); otherwise left.
#' @export
symmetric_trees_model <- function(trees, n_features, base_score = 0, scale = 1,
                                  feature_names = NULL, nan_right = NULL) {
  if (!is.list(trees)) abort("`trees` must be a list of trees.", class = "mivra_argument_error")
  check_list_numbers(base_score, scale)
  scale <- rep_len(scale, length(trees))
  trees <- lapply(seq_along(trees), function(t) {
    tr <- as.list(trees[[t]])
    require_tree_fields(tr, c("children_left", "children_right", "feature", "threshold",
                              "n_node_samples", "value", "max_depth", "node_count"), t)
    tr$value <- as.double(tr$value) * scale[t]
    tr$threshold <- as_float32(tr$threshold)
    tr
  })
  new_mivra_model("symmetric", trees, base_score, rep(1, length(trees)), feature_names,
                  n_features, source = "list", nan_right = nan_right)
}

# The base score and scale factors as given, before they are folded into the
# trees: finite numbers.
check_list_numbers <- function(base_score, scale) {
  if (!is.numeric(base_score) || length(base_score) != 1L || !is.finite(base_score)) {
    abort("`base_score` must be one finite number, not ", paste(format(base_score), collapse = ", "),
         ".", class = "mivra_argument_error")
  }
  if (!is.numeric(scale) || !length(scale) || any(!is.finite(scale))) {
    abort("`scale` must hold finite numbers, not ", paste(format(scale), collapse = ", "), ".",
          class = "mivra_argument_error")
  }
}

normalize_general_tree <- function(tree, t, rule) {
  tree <- as.list(tree)
  t2 <- is.null(tree$value) && !is.null(tree$init_prediction) && !is.null(tree$sample_weight)
  layout <- if (t2) c("sample_weight", "init_prediction") else c("value", "cover")
  require_tree_fields(tree, c("children_left", "children_right", "feature", "threshold", layout), t)
  # Unreachable nodes are dropped first, so that nothing below sees them.
  tree <- compact_general_tree(tree)
  if (t2) {
    check_tree_structure(tree$children_left, tree$children_right, t)
    tree <- from_t2_layout(tree)
  }
  if (is.null(tree$default_left)) tree$default_left <- logical(length(tree$children_left))
  out <- list(children_left = as.integer(tree$children_left),
              children_right = as.integer(tree$children_right),
              feature = as.integer(tree$feature), threshold = as.double(tree$threshold),
              value = as.double(tree$value), cover = as.double(tree$cover),
              default_left = as.logical(tree$default_left))
  if (!is.null(tree$categories)) out$categories <- tree$categories
  leaves <- !is.na(out$children_left) & out$children_left < 0L
  out$children_left[leaves] <- -1L
  out$children_right[leaves] <- -1L
  if (rule != "le") out$threshold <- as_float32(out$threshold)
  out
}

# Covers and leaf values from the squared-prediction layout: a child's branch
# probability is 1 / sample_weight, and a leaf's init_prediction is its value
# times its reach probability.
from_t2_layout <- function(tree) {
  tree$cover <- rep(1, length(tree$children_left))
  base <- list(children_left = tree$children_left, children_right = tree$children_right)
  parent <- node_parents(base)
  for (v in top_down_order(base)[-1L]) {
    tree$cover[v + 1L] <- tree$cover[parent[v + 1L] + 1L] / tree$sample_weight[v + 1L]
  }
  leaves <- tree$children_left < 0L
  tree$value <- ifelse(leaves, tree$init_prediction / tree$cover, 0)
  tree
}
