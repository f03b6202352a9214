# Feature values of TreeSHAP results as the user gave them, for plots of
# values against features (shapviz): factors keep their labels instead of
# showing the codes of the model matrix.

# A data frame with one column per player of a mivra_shap() result, named as
# the players, or NULL where the model matrix is all there is (a numeric
# matrix, groups without a column of their own). Without groups, the model's
# columns are taken from the data the model was given (`prepared`: `x`
# itself, or what a framework's fit made of it) when that is a data frame,
# matched to the features as model_matrix() matched them. With groups (the
# user's variables of groups = "predictors", or groups named after them),
# each player's values are the column of `x` of its name, where every player
# has one. Columns are shared with `x`, not copied.
given_feature_values <- function(model, x, prepared, groups, players, by_position) {
  if (is.null(groups)) {
    if (!is.data.frame(prepared)) return(NULL)
    out <- prepared[feature_columns(model, names(prepared), ncol(prepared), by_position)]
  } else if (is.data.frame(x) && all(players %in% names(x))) {
    out <- x[players]
  } else {
    return(NULL)
  }
  names(out) <- players
  out
}

# The feature values shapviz gets for a mivra_shap() result: those the user
# gave where the result keeps them, else the model matrix the values were
# computed on.
shap_feature_values <- function(object) {
  attr(object, "feature_values") %||% attr(object, "x")
}
