#' mivra: Shapley decomposition of R-squared for tree ensembles
#'
#' Tells how much of a tree ensemble's explained variance each feature is
#' responsible for: [mivra_rsq()] splits R-squared into per-feature shares,
#' [mivra_loss()] gives the per-sample shares of the squared error and
#' [mivra_shap()] classic TreeSHAP values. Models come from
#' [xgboost_model()], [catboost_model()], [ranger_model()],
#' [randomforest_model()] or plain lists of trees.
#'
#' @keywords internal
#' @useDynLib mivra, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
