# Thin wrappers over the registered native routines.

# TreeSHAP values of one general tree under the model's split rule.
native_tree_shap <- function(tree, x, rule) {
  .Call(`_mivra_compute_treeshap_rule`, x, as.integer(tree$children_left),
        as.integer(tree$children_right), as.integer(tree$feature), as.double(tree$threshold),
        as.double(tree$value), as.double(tree$cover), as.integer(tree$default_left),
        identical(rule, "float_lt"))
}

# Per-row shares of one tree in the change of the squared error (r - l f)^2
# against (r - l E f)^2: l^2 T2 - 2 l r S, with T2 the Shapley values of the
# squared prediction (product-tree routine: faster and better conditioned
# than the per-pair one, whose tables it does not read) and S the TreeSHAP
# values.
native_loss <- function(x, r, t2_tree, shap, scale) {
  none <- matrix(complex(0), 0, 0)
  t2 <- .Call(`_mivra_T2_ol2d`, x, t2_tree, none, none, FALSE)
  scale^2 * t2 - (2 * scale) * r * shap
}
