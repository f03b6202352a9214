#' Models from gbm fits
#'
#' Reads a [gbm::gbm()] fit with `distribution = "gaussian"` or
#' `"bernoulli"` as general binary trees. The trees come from
#' [gbm::pretty.gbm.tree()]; their stored predictions already include the
#' shrinkage, and the base score is `fit$initF`, so the model's outputs are
#' those of `predict(fit, x, n.trees)`.
#'
#' A `"bernoulli"` fit is read with the logit link: its output is the margin
#' (log-odds, `predict(fit, x, n.trees)`) and its probability that of
#' `predict(fit, x, n.trees, type = "response")`. [mivra_rsq()] then
#' decomposes McFadden's pseudo-R-squared and [mivra_shap()] gives values on
#' the margin.
#'
#' A `"multinomial"` fit of K classes holds K trees per iteration, one per
#' class (`fit$trees`, iteration after iteration, `fit$num.classes`), and its
#' margins start from `fit$initF`; it is read as a softmax model of K
#' outputs named by `fit$classes`: [mivra_shap()] gives the n x p x K values
#' on the margins, `predict()` the n x K probabilities (the softmax of the
#' margins; `type = "link"` for the margins). An iteration's K trees are a
#' boosting round: [mivra_rsq()] decomposes McFadden's pseudo-R-squared of
#' the multinomial log-loss, each round one game, and `y` is the classes
#' (matched by label to `fit$classes`). Other distributions are refused.
#'
#' gbm sends a row left when its value is strictly below the split value, and
#' a missing value (`NA`) to a third child of its own. Both are written
#' exactly with the rule "left when x <= threshold": the strict comparison
#' uses the largest double below gbm's split value, and every gbm split
#' becomes two splits on the same feature, the first sending `NA` to the
#' missing child (threshold `+Inf`, so every non-missing value, infinite ones
#' included, goes on to the ordinary split). The covers are gbm's node
#' weights (the weight of the rows each node was grown on); a missing child
#' that received no rows gets cover 0, so it weighs nothing in the
#' expectations, while a row with `NA` still reaches it as in gbm.
#'
#' gbm's own `predict()` treats only `NA` as missing: a `NaN` that is not
#' `NA` goes right there, as `+Inf` would. mivra treats every `NaN` as
#' missing, so a model read from a gbm fit refuses `x` holding such values
#' (in every verb and in `predict()`, whether given the fit or this model);
#' replace them by `NA` or `Inf` as meant.
#'
#' @param fit A [gbm::gbm()] fit with `distribution = "gaussian"` or
#'   `"bernoulli"` on numeric predictors.
#' @param n.trees Number of trees to use, the first `n.trees` of the fit;
#'   default: all of them (`fit$n.trees`).
#' @return A `mivra_model`.
#' @examples
#' if (requireNamespace("gbm", quietly = TRUE)) {
#'   set.seed(1)
#'   d <- data.frame(a = rnorm(200), b = runif(200))
#'   d$y <- d$a + 2 * d$b + rnorm(200, sd = 0.1)
#'   fit <- gbm::gbm(y ~ a + b, data = d, distribution = "gaussian", n.trees = 20)
#'   m <- gbm_model(fit)
#'   print(range(predict(m, d) - predict(fit, d, n.trees = 20)))
#'   mivra_rsq(fit, d[c("a", "b")], d$y)
#' }
#' @export
gbm_model <- function(fit, n.trees = NULL) {
  if (!inherits(fit, "gbm")) abort("`fit` must be a gbm fit.", class = "mivra_model_error")
  if (!requireNamespace("gbm", quietly = TRUE)) abort("This needs the gbm package.",
                                                      class = "mivra_dependency_error")
  dist <- fit$distribution
  dist <- if (is.list(dist)) dist$name else dist
  if (!is.character(dist) || length(dist) != 1L ||
      !dist %in% c("gaussian", "bernoulli", "multinomial")) {
    abort("Only gbm fits with distribution = \"gaussian\" (regression), \"bernoulli\" ",
         "(binary classification) or \"multinomial\" are supported; this fit uses \"",
         paste(dist, collapse = ", "), "\".", class = "mivra_unsupported_error")
  }
  k <- if (dist == "multinomial") gbm_class_count(fit) else 1L
  # Iterations: one tree each, or one per class of a multinomial fit.
  available <- length(fit$trees) %/% k
  if (!available) {
    abort("The gbm fit has no trees; fit it with n.trees of at least 1.",
          class = "mivra_model_error")
  }
  if (is.null(n.trees)) n.trees <- available
  if (!is.numeric(n.trees) || length(n.trees) != 1L || is.na(n.trees) || n.trees < 1 ||
      n.trees > available || n.trees != round(n.trees)) {
    abort("`n.trees` must be one whole number in 1..", available, " (the trees of the fit), not ",
         paste(format(n.trees), collapse = ", "), ".", class = "mivra_argument_error")
  }
  names <- fit$var.names
  # gbm reads an ordered factor as a numeric predictor holding its level
  # codes counted from 0, where data.matrix() would give codes from 1: numbers
  # passed for it could not be checked, so such fits are refused.
  ordered <- fit$var.type == 0 & vapply(seq_along(names), function(j) {
    is.character(fit$var.levels[[j]])
  }, TRUE)
  if (any(ordered)) {
    abort("The gbm fit reads the ordered factor(s) ", paste(names[ordered], collapse = ", "),
         " as level codes counted from 0; mivra reads gbm fits on numeric predictors only. ",
         "Refit with these predictors as numbers.", class = "mivra_model_error")
  }
  trees <- lapply(seq_len(n.trees * k), function(t) {
    pt <- peer_call(gbm::pretty.gbm.tree(fit, t),
                    paste0("Reading tree ", t, " of the gbm fit (gbm::pretty.gbm.tree())"))
    gbm_tree(pt, t, fit$var.type, names)
  })
  if (k > 1L) {
    # Tree t of iteration i adds to class t within the iteration, every
    # class's margin starting from initF.
    return(new_mivra_model("general", trees, rep(fit$initF, k), rep(1, n.trees * k), names,
                           length(names), source = "gbm", rule = "le", refuse_nan = TRUE,
                           link = "softmax", n_classes = k,
                           tree_class = rep(seq_len(k) - 1L, n.trees),
                           classes = as.character(fit$classes),
                           tree_round = rep(seq_len(n.trees) - 1L, each = k)))
  }
  new_mivra_model("general", trees, fit$initF, rep(1, n.trees), names, length(names),
                  source = "gbm", rule = "le", refuse_nan = TRUE,
                  link = if (dist == "bernoulli") "logit" else "identity")
}

# The classes of a multinomial gbm fit, checked against what it holds: K
# labels, one base score, and K trees per iteration.
gbm_class_count <- function(fit) {
  k <- fit$num.classes
  if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 2 || k != round(k) ||
      length(fit$classes) != k || anyNA(fit$classes) || anyDuplicated(fit$classes) ||
      length(fit$initF) != 1L || !is.finite(fit$initF) || length(fit$trees) %% k != 0L ||
      length(fit$trees) %/% k != fit$n.trees) {
    abort("The multinomial gbm fit does not hold one tree per class and iteration with its ",
         "classes and base score (num.classes, classes, initF, trees); it cannot be read.",
         class = "mivra_unsupported_error")
  }
  as.integer(k)
}

# One tree of pretty.gbm.tree() (0-based nodes; SplitVar, LeftNode,
# RightNode, MissingNode are -1 at leaves, SplitCodePred is the split value
# or the leaf's prediction) as a general tree. Every split node keeps its
# index and becomes the split "NA to the missing child": left (any non-missing
# value, x <= +Inf) to a new node appended at the end, which holds the
# ordinary split; right (default_left FALSE) to the missing child.
gbm_tree <- function(pt, k, var_type, names) {
  m <- nrow(pt)
  split <- which(pt$SplitVar >= 0L)
  f <- pt$SplitVar[split]
  categorical <- var_type[f + 1L] != 0
  if (any(categorical)) {
    abort("Tree ", k, " of the gbm fit splits on the factor ",
         names[f[categorical][1] + 1L], "; only splits on numeric predictors are supported. ",
         "Refit with the factor coded as numbers.", class = "mivra_model_error")
  }
  at <- pt$SplitCodePred[split]
  if (any(!is.finite(at))) {
    abort("Tree ", k, " of the gbm fit splits at a value that is not finite.",
          class = "mivra_model_error")
  }
  s <- length(split)
  inner <- m + seq_len(s) - 1L  # the appended nodes, 0-based
  weight <- as.double(pt$Weight)
  w_left <- weight[pt$LeftNode[split] + 1L]
  w_right <- weight[pt$RightNode[split] + 1L]
  w_node <- weight[split]
  # gbm gives a missing child that received no rows its parent's weight (and
  # prediction); with rows, the three children's weights add up to the
  # parent's. Sums near twice the parent's weight mark an empty missing child.
  miss <- pt$MissingNode[split]
  empty <- w_left + w_right + weight[miss + 1L] > 1.5 * w_node
  cover <- c(weight, w_left + w_right)
  cover[miss[empty] + 1L] <- 0
  left <- right <- rep(-1L, m)
  left[split] <- inner
  right[split] <- miss
  leaf <- pt$SplitVar < 0L
  list(children_left = c(left, as.integer(pt$LeftNode[split])),
       children_right = c(right, as.integer(pt$RightNode[split])),
       feature = as.integer(c(ifelse(leaf, -1L, pt$SplitVar), f)),
       threshold = c(ifelse(leaf, 0, Inf), double_below(at)),
       value = c(ifelse(leaf, pt$Prediction, 0), numeric(s)),
       cover = cover,
       default_left = logical(m + s))
}

# The largest double below each finite t, exactly, so that x < t is
# x <= double_below(t) for every double x: one step down of the 64-bit
# pattern for positive t, one step up of the magnitude for negative t, and
# the negative number closest to zero for both zeros. -Inf stays -Inf.
double_below <- function(t) {
  t <- as.double(t)
  if (anyNA(t)) abort("double_below() needs numbers, not NA/NaN.", class = "mivra_internal_error")
  out <- t
  tiny <- readBin(as.raw(c(1, rep(0, 7))), "double", size = 8, endian = "little")
  out[t == 0] <- -tiny
  out[t == Inf] <- .Machine$double.xmax
  step <- is.finite(t) & t != 0
  if (any(step)) {
    b <- matrix(as.integer(writeBin(t[step], raw(), size = 8, endian = "little")), nrow = 8L)
    carry <- ifelse(t[step] > 0, -1L, 1L)
    for (byte in seq_len(8L)) {
      v <- b[byte, ] + carry
      carry <- (v > 255L) - (v < 0L)
      b[byte, ] <- v %% 256L
    }
    out[step] <- readBin(as.raw(b), "double", n = sum(step), size = 8, endian = "little")
  }
  out
}

# A gbm fit as a mivra model: `n.trees` picks the first trees (default all).
#' @export
as_mivra_model.gbm <- function(model, ..., n.trees = NULL, class = NULL) {
  check_dots_empty(..., .options = paste("The options for gbm fits are `n.trees`, `class` (of a",
                                         "multinomial fit) and those of the verbs on any model",
                                         "(see ?mivra_rsq)."))
  select_class(gbm_model(model, n.trees), class)
}
