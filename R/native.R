# Thin wrappers over the registered native routines.

# Evaluation tables for at least `k` distinct features, built once per
# session and grown when a larger bound is needed.
.mivra_cache <- new.env(parent = emptyenv())

tables_for <- function(k) {
  have <- .mivra_cache$tables
  if (is.null(have) || ncol(have$Z) < k) {
    .mivra_cache$tables <- mivra_tables(max(k, 16L))
  }
  .mivra_cache$tables
}

# TreeSHAP values of one general tree under the model's split rule.
native_tree_shap <- function(tree, x, rule) {
  .Call(`_mivra_compute_treeshap_rule`, x, as.integer(tree$children_left),
        as.integer(tree$children_right), as.integer(tree$feature), as.double(tree$threshold),
        as.double(tree$value), as.double(tree$cover), as.integer(tree$default_left),
        identical(rule, "float_lt"))
}

native_loss <- function(x, r, t2_tree, tables, shap, scale) {
  .Call(`_mivra_loss_treeshap`, x, r, t2_tree, tables$V, tables$Z, shap, scale)
}
