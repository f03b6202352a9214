#' @export
print.mivra_rsq <- function(x, digits = 4, ...) {
  tab <- as.data.frame(x)
  logit <- is_log_loss_result(x)
  cat(sprintf("Shapley decomposition of %s over %d features (n = %d)\n",
              rsq_decomposed(x), nrow(tab), x$n))
  cat(sprintf("Rule:            %s\n",
              rsq_rule_text(x$trees, rounds = identical(x$loss, "multinomial log-loss"))))
  # The account: model R-squared = sum of the shares + the unattributed part.
  cat(sprintf("Model %s %s\n", if (logit) "pseudo-R2:" else "R-squared:",
              format(x$model_rsq, digits = digits)))
  cat(sprintf("Sum of shares:   %s\n", format(sum(x$rsq), digits = digits)))
  cat(sprintf("Unattributed:    %s (the model's expected %s against %s)\n",
              format(x$unattributed, digits = digits),
              if (isTRUE(x$n_classes > 1)) {
                if (logit) "margins" else "class probabilities"
              } else if (logit) "margin" else "output",
              if (isTRUE(x$n_classes > 1)) "the class frequencies of y" else if (logit) {
                "the class frequency of y"
              } else "the mean of y"))
  if (isTRUE(x$sampled_trees > 0) && identical(x$loss, "multinomial log-loss")) {
    # A softmax model's rounds are sampled whole, each round's trees together.
    cat(sprintf(paste("Sampled: the log-loss games of %d of %d boosting rounds (%d of %d trees),",
                      "%d antithetic pair(s) of permutations per row and round; Monte Carlo se",
                      "at most %s (in se)\n"),
                x$sampled_rounds, x$n_rounds, x$sampled_trees, x$n_trees, x$pairs,
                format(max(x$mc_se), digits = 2)))
  } else if (isTRUE(x$sampled_trees > 0)) {
    # A logit model's symmetric rule samples orders of the trees per row.
    orders <- logit && identical(x$trees, "symmetric")
    cat(sprintf(paste("Sampled: the %s of %d of %d trees, %d antithetic pair(s) of",
                      "%s; Monte Carlo se at most %s (in se)\n"),
                if (logit) "log-loss games" else "squares", x$sampled_trees, x$n_trees, x$pairs,
                if (orders) "orders of the trees per row" else "permutations per row and tree",
                format(max(x$mc_se), digits = 2)))
  }
  cat(sprintf("se: standard error over rows (with any Monte Carlo error); lower, upper: share %s\n",
              sprintf("-/+ %g se (95%% interval)", rsq_z)))
  tab$decomposed <- NULL
  print(tab[order(-tab$share), , drop = FALSE], digits = digits, row.names = FALSE)
  if (!is.null(x$interactions)) print_strongest_pairs(x, digits)
  invisible(x)
}

# The strongest pairs of an interaction result, by the size of their whole
# interaction.
print_strongest_pairs <- function(x, digits, pairs = 5L) {
  tab <- interaction_table(x)
  tab <- tab[!is.na(tab$feature_2), , drop = FALSE]
  if (!nrow(tab)) return(invisible())
  tab <- tab[order(-abs(tab$share)), , drop = FALSE]
  shown <- utils::head(tab, pairs)
  cat(sprintf("Strongest interactions (%d of %d pairs; share: the pair's whole interaction)\n",
              nrow(shown), nrow(tab)))
  print(shown, digits = digits, row.names = FALSE)
}

# The interaction matrix of a result, refusing results without one.
result_interactions <- function(x) {
  m <- x$interactions
  if (is.null(m)) {
    abort("This result has no interaction shares; compute them with mivra_rsq(interactions = TRUE).",
          class = "mivra_argument_error")
  }
  m
}

# One row per feature with its main effect (feature_2 NA), then one per
# unordered pair with its whole interaction (twice the matrix entry), so
# that the shares sum to sum(rsq); se, lower and upper as for the shares.
interaction_table <- function(x) {
  m <- result_interactions(x)
  se <- x$interactions_se
  names <- rownames(m)
  p <- length(names)
  pair <- which(upper.tri(m), arr.ind = TRUE)
  pair <- pair[order(pair[, 1L], pair[, 2L]), , drop = FALSE]
  share <- c(diag(m), 2 * m[pair])
  err <- c(diag(se), 2 * se[pair])
  data.frame(feature_1 = c(names, names[pair[, 1L]]),
             feature_2 = c(rep(NA_character_, p), names[pair[, 2L]]),
             share = unname(share), se = unname(err),
             lower = unname(share - rsq_z * err), upper = unname(share + rsq_z * err),
             stringsAsFactors = FALSE)
}

# `sd`, the former name of the standard errors `se`, stays readable (and
# writable) for one release: it maps to `se` with a deprecation warning,
# given once per session.
rsq_field <- function(name) {
  if (identical(name, "sd")) {
    if (is.null(deprecation$sd_warned)) {
      deprecation$sd_warned <- TRUE
      warning(warningCondition(paste("`sd` is deprecated; use `se` (the same standard errors).",
                                     "This warning is shown once per session."),
                               class = "deprecatedWarning"))
    }
    return("se")
  }
  name
}

deprecation <- new.env(parent = emptyenv())

#' @export
`$.mivra_rsq` <- function(x, name) .subset2(x, rsq_field(name), exact = FALSE)

#' @export
`[[.mivra_rsq` <- function(x, i, ...) {
  if (is.character(i) && length(i) == 1L) i <- rsq_field(i)
  .subset2(x, i, ...)
}

#' @export
`$<-.mivra_rsq` <- function(x, name, value) {
  x[[rsq_field(name)]] <- value
  x
}

#' @export
`[[<-.mivra_rsq` <- function(x, i, value) {
  if (is.character(i) && length(i) == 1L) i <- rsq_field(i)
  cls <- oldClass(x)
  x <- unclass(x)
  x[[i]] <- value
  class(x) <- cls
  x
}

#' @export
as.data.frame.mivra_rsq <- function(x, row.names = NULL, optional = FALSE, ...,
                                    what = c("shares", "interactions")) {
  what <- match.arg(what)
  if (what == "interactions") {
    out <- interaction_table(x)
    if (!is.null(row.names)) rownames(out) <- row.names
    return(out)
  }
  share <- unname(x$rsq)
  se <- unname(x$se)
  out <- data.frame(feature = names(x$rsq), share = share, se = se,
                    lower = share - rsq_z * se, upper = share + rsq_z * se,
                    stringsAsFactors = FALSE, row.names = row.names)
  # A classifier's classes: say which score the shares are of.
  if (!is.null(x[["n_classes"]]) || !is.null(x[["class"]])) {
    out$decomposed <- rep(rsq_decomposed(x), nrow(out))
  }
  out
}

# A result whose shares are of a log-loss: a binary classifier's, a softmax
# booster's multinomial log-loss, or the sum of a one-against-the-rest
# booster's binary log-losses.
is_log_loss_result <- function(x) {
  isTRUE(x$loss %in% c("log-loss", "multinomial log-loss", "one-vs-rest log-loss"))
}

# What a result decomposes, in words: R-squared, the Brier skill score of
# one class of a probability forest, or McFadden's pseudo-R-squared.
rsq_decomposed <- function(x) {
  if (identical(x$loss, "log-loss")) return("McFadden's pseudo-R-squared (log-loss)")
  if (identical(x$loss, "multinomial log-loss")) {
    return(sprintf("McFadden pseudo-R-squared (multinomial log-loss, %d classes)", x$n_classes))
  }
  if (identical(x$loss, "one-vs-rest log-loss")) {
    return(sprintf("McFadden pseudo-R-squared (sum of %d one-vs-rest binary log-losses)", x$n_classes))
  }
  if (!is.null(x[["class"]])) return(sprintf("the Brier skill score of class \"%s\"", x[["class"]]))
  if (!is.null(x[["n_classes"]])) {
    return(sprintf("the Brier skill score over %d classes (%s)", x[["n_classes"]],
                   paste(x[["class_names"]], collapse = ", ")))
  }
  "R-squared"
}

# The rule a result was computed under, in words.
rsq_rule_text <- function(trees, rounds = FALSE) {
  # A softmax booster's sequential rule takes each boosting round's trees
  # together, as one game.
  if (rounds && identical(trees, "sequential")) {
    return(paste("boosting rounds in the order fitted, each round's trees together, centred on",
                 "their expected outputs (sequential)"))
  }
  switch(trees,
         sequential = "trees in the order fitted, each centred on its expected output (sequential)",
         symmetric = "each tree's Shapley value over the trees (symmetric)",
         model = "the whole model at once (whole-model game)",
         trees)
}

# Normal quantile of the 95% intervals and whiskers.
rsq_z <- 1.96

# One line of the account of R-squared, for plot subtitles.
rsq_account <- function(x, digits = 4) {
  f <- function(v) formatC(v, digits = digits, format = "f")
  sprintf("model R-squared %s = sum of shares %s + unattributed %s",
          f(x$model_rsq), f(sum(x$rsq)), f(x$unattributed))
}

check_top <- function(top) {
  if (!is.numeric(top) || length(top) != 1L || is.na(top) || top < 1 || top != round(top)) {
    abort("`top` must be one whole number of at least 1 (the number of features shown).",
          class = "mivra_argument_error")
  }
  as.integer(top)
}

# The bars of both plots: the `top` features of largest absolute share,
# ordered by share (smallest first, drawn at the bottom), below them one bar
# summing the shares of the remaining features (no standard error: the
# shares' covariances are not known).
rsq_bars <- function(x, top) {
  top <- check_top(top)
  tab <- as.data.frame(x)
  tab$kind <- rep("feature", nrow(tab))
  if (nrow(tab) <= top) return(tab[order(tab$share), , drop = FALSE])
  by_size <- order(-abs(tab$share))
  rest <- tab[by_size[-seq_len(top)], , drop = FALSE]
  shown <- tab[by_size[seq_len(top)], , drop = FALSE]
  other <- data.frame(feature = sprintf("other features (%d)", nrow(rest)),
                      share = sum(rest$share), se = NA_real_, lower = NA_real_,
                      upper = NA_real_, kind = "other", stringsAsFactors = FALSE)
  out <- rbind(other, shown[order(shown$share), , drop = FALSE])
  rownames(out) <- NULL
  out
}

rsq_plot_title <- "Shares of R-squared by feature"
rsq_whisker_label <- "whiskers: share +/- 1.96 standard errors over rows"

#' Plot per-feature R-squared shares with ggplot2
#'
#' Horizontal bars of the shares of the `top` features of largest absolute
#' share, largest on top, with whiskers of +/- 1.96 standard errors where
#' they are known, and one bar for the sum of the other features' shares.
#' The subtitle gives the account of R-squared: the model's R-squared, the
#' sum of the shares and the unattributed part.
#'
#' With `what = "interactions"` (a result of `mivra_rsq(interactions =
#' TRUE)`) it draws the interaction matrix as a heatmap instead: the `top`
#' features of largest absolute share, ordered by share, their main effects
#' on the diagonal and half of each pair's interaction off it (the entries of
#' `interactions`, whose rows sum to the shares).
#'
#' @param object A `mivra_rsq` result.
#' @param top Number of features shown with a bar of their own (with
#'   `what = "interactions"`: the features shown).
#' @param ... Nothing else is accepted.
#' @param what `"shares"` (default) or `"interactions"`.
#' @return A ggplot object.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
#'   data <- read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
#'   x <- as.matrix(data[, setdiff(names(data), "y")])
#'   shares <- mivra_rsq(model, x, data$y)
#'   ggplot2::autoplot(shares, top = 5)
#' }
#' @exportS3Method ggplot2::autoplot
autoplot.mivra_rsq <- function(object, top = 20L, ..., what = c("shares", "interactions")) {
  check_dots_empty(..., .options = "autoplot() takes only `top` and `what`.")
  what <- match.arg(what)
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    abort("autoplot() needs the ggplot2 package: install.packages(\"ggplot2\"), ",
         "or use plot().", class = "mivra_dependency_error")
  }
  if (what == "interactions") return(interaction_autoplot(object, top))
  bars <- rsq_bars(object, top)
  bars$feature <- factor(bars$feature, levels = bars$feature)
  has_se <- any(is.finite(bars$se))
  p <- ggplot2::ggplot(bars, ggplot2::aes(x = share, y = feature)) +
    ggplot2::geom_col(ggplot2::aes(fill = kind), show.legend = FALSE) +
    ggplot2::scale_fill_manual(values = c(feature = "steelblue", other = "grey65")) +
    ggplot2::geom_vline(xintercept = 0, colour = "grey30")
  if (has_se) {
    p <- p + ggplot2::geom_errorbar(ggplot2::aes(xmin = lower, xmax = upper), width = 0.3,
                                    orientation = "y", na.rm = TRUE)
  }
  p + ggplot2::labs(title = rsq_plot_title, subtitle = rsq_account(object),
                    x = "share of R-squared", y = NULL,
                    caption = if (has_se) rsq_whisker_label else "standard errors not available")
}

utils::globalVariables(c("share", "feature", "kind", "lower", "upper", "feature_1", "feature_2",
                         "entry"))

# The heatmap's matrix: the `top` features of largest absolute share,
# ordered by share (largest first).
interaction_cells <- function(x, top) {
  top <- check_top(top)
  m <- result_interactions(x)
  share <- rowSums(m)
  keep <- order(-abs(share))[seq_len(min(top, nrow(m)))]
  keep <- keep[order(-share[keep])]
  m[keep, keep, drop = FALSE]
}

interaction_plot_title <- "Interaction shares of R-squared"
interaction_caption <- paste("diagonal: main effects; off it: half of each pair's interaction",
                             "(rows sum to the shares)")

interaction_autoplot <- function(x, top) {
  m <- interaction_cells(x, top)
  names <- rownames(m)
  cells <- data.frame(feature_1 = factor(rep(names, times = length(names)), levels = rev(names)),
                      feature_2 = factor(rep(names, each = length(names)), levels = names),
                      entry = as.vector(m))
  ggplot2::ggplot(cells, ggplot2::aes(x = feature_2, y = feature_1, fill = entry)) +
    ggplot2::geom_tile(colour = "white") +
    ggplot2::scale_fill_gradient2(low = "firebrick", mid = "white", high = "steelblue",
                                  midpoint = 0, name = "share") +
    ggplot2::labs(title = interaction_plot_title, subtitle = rsq_account(x), x = NULL, y = NULL,
                  caption = interaction_caption) +
    ggplot2::theme(axis.text.x = ggplot2::element_text(angle = 45, hjust = 1))
}

# The same heatmap in base graphics: blue for positive entries, red for
# negative, white at zero.
interaction_plot <- function(x, top, main, ...) {
  m <- interaction_cells(x, top)
  p <- nrow(m)
  lim <- max(abs(m), .Machine$double.eps)
  colours <- grDevices::colorRampPalette(c("firebrick", "white", "steelblue"))(101)
  label_lines <- max(graphics::strwidth(rownames(m), units = "inches")) / graphics::par("csi")
  old <- graphics::par(mar = c(min(20, 1.5 + label_lines), min(20, 1.5 + label_lines), 5.1, 1.1))
  on.exit(graphics::par(old))
  # image() puts rows of its matrix along x: columns of m along x, rows of m
  # from the top down.
  graphics::image(seq_len(p), seq_len(p), t(m[rev(seq_len(p)), , drop = FALSE]), col = colours,
                  zlim = c(-lim, lim), axes = FALSE, xlab = "", ylab = "", main = main, ...)
  graphics::axis(1, at = seq_len(p), labels = colnames(m), las = 2)
  graphics::axis(2, at = seq_len(p), labels = rev(rownames(m)), las = 1)
  graphics::mtext(interaction_caption, side = 3, line = 0.5, cex = 0.75)
  graphics::box()
  invisible(x)
}

#' Plot per-feature R-squared shares
#'
#' Horizontal bars of the shares of the `top` features of largest absolute
#' share, largest on top, with whiskers of +/- 1.96 standard errors where
#' they are known, and one grey bar for the sum of the other features'
#' shares. The line under the title gives the account of R-squared: the
#' model's R-squared, the sum of the shares and the unattributed part. See
#' [autoplot.mivra_rsq()] for the same plot with ggplot2.
#'
#' With `what = "interactions"` (a result of `mivra_rsq(interactions =
#' TRUE)`) it draws the interaction matrix as a heatmap, as
#' [autoplot.mivra_rsq()] does: main effects on the diagonal, half of each
#' pair's interaction off it, the `top` features ordered by share; blue for
#' positive entries, red for negative.
#'
#' @param x A `mivra_rsq` result.
#' @param top Number of features shown with a bar of their own (with
#'   `what = "interactions"`: the features shown).
#' @param main Title.
#' @param ... Passed to [graphics::barplot()] (or [graphics::image()]).
#' @param what `"shares"` (default) or `"interactions"`.
#' @return `x`, invisibly.
#' @examples
#' model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
#' data <- read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
#' x <- as.matrix(data[, setdiff(names(data), "y")])
#' shares <- mivra_rsq(model, x, data$y)
#' plot(shares, top = 5)
#' @export
plot.mivra_rsq <- function(x, top = 20L, main = NULL, ..., what = c("shares", "interactions")) {
  what <- match.arg(what)
  if (what == "interactions") {
    return(interaction_plot(x, top, if (is.null(main)) interaction_plot_title else main, ...))
  }
  if (is.null(main)) main <- rsq_plot_title
  bars <- rsq_bars(x, top)
  lim <- range(0, bars$share, bars$lower, bars$upper, na.rm = TRUE)
  # Room on the left for the feature names, below for the whisker legend.
  label_lines <- max(graphics::strwidth(bars$feature, units = "inches")) / graphics::par("csi")
  old <- graphics::par(mar = c(6.6, min(20, 1.5 + label_lines), 5.1, 1.1))
  on.exit(graphics::par(old))
  mids <- graphics::barplot(bars$share, names.arg = bars$feature, horiz = TRUE, las = 1,
                            xlim = lim, xlab = "share of R-squared", main = main,
                            col = ifelse(bars$kind == "other", "grey75", "steelblue"), ...)
  graphics::mtext(rsq_account(x), side = 3, line = 0.5, cex = 0.85)
  graphics::abline(v = 0, col = "grey30")
  ok <- is.finite(bars$se) & bars$se > 0
  if (any(ok)) {
    graphics::arrows(bars$lower[ok], mids[ok], bars$upper[ok], mids[ok],
                     angle = 90, code = 3, length = 0.03)
    # The legend goes under the axis title, five text lines below the plot.
    usr <- graphics::par("usr")
    line <- diff(usr[3:4]) * graphics::par("csi") / graphics::par("pin")[2]
    graphics::legend(mean(usr[1:2]), usr[3] - 5 * line, legend = rsq_whisker_label,
                     lty = 1, pch = NA, xjust = 0.5, yjust = 0.5, bty = "n", xpd = NA,
                     cex = 0.85)
  }
  invisible(x)
}

# Per-sample results: numeric matrices with a class of their own, shown
# without their attributes and turned into long data frames.

# The bare matrix: values, dimensions and their names.
plain_matrix <- function(x) {
  attributes(x) <- list(dim = dim(x), dimnames = dimnames(x))
  x
}

print_per_sample <- function(x, header, rows, ...) {
  cat(header, "\n", sep = "")
  n <- nrow(x)
  print(utils::head(plain_matrix(x), rows), ...)
  if (n > rows) cat(sprintf("... %d more rows\n", n - rows))
  invisible(x)
}

#' @export
print.mivra_shap <- function(x, rows = 10L, ...) {
  scale <- attr(x, "scale")
  if (length(dim(x)) == 3L) {
    # One slice per class: the first rows of each.
    cat(sprintf("TreeSHAP values%s: %d rows x %d features x %d classes, baselines %s\n",
                if (is.null(scale)) "" else paste(" on the", scale), nrow(x), ncol(x),
                dim(x)[3L], paste(names(attr(x, "baseline")), format(attr(x, "baseline")),
                                  sep = " ", collapse = ", ")))
    for (k in seq_len(dim(x)[3L])) {
      cat(sprintf("class %s:\n", dimnames(x)[[3L]][k]))
      print(utils::head(unclass(x)[, , k, drop = TRUE], rows), ...)
    }
    if (nrow(x) > rows) cat(sprintf("... %d more rows\n", nrow(x) - rows))
    return(invisible(x))
  }
  print_per_sample(x, sprintf("TreeSHAP values%s: %d rows x %d features, baseline %s",
                              if (is.null(scale)) "" else paste(" on the", scale), nrow(x),
                              ncol(x), format(attr(x, "baseline"))), rows, ...)
}

#' @export
print.mivra_shap_interactions <- function(x, features = 10L, ...) {
  scale <- attr(x, "scale")
  d <- dim(x)
  cat(sprintf("SHAP interaction values%s: %d rows x %d x %d features%s, baseline %s\n",
              if (is.null(scale)) "" else paste(" on the", scale), d[1L], d[2L], d[3L],
              if (length(d) == 4L) sprintf(" x %d classes", d[4L]) else "",
              paste(format(attr(x, "baseline")), collapse = " ")))
  if (d[1L] == 0L || d[2L] == 0L) return(invisible(x))
  # The mean absolute value of each entry over the rows (and classes), for
  # the features with the largest TreeSHAP values.
  plain <- plain_matrix(x)
  mean_abs <- apply(abs(plain), c(2L, 3L), mean)
  keep <- utils::head(order(-colSums(abs(apply(plain, c(1L, 2L), sum)))), features)
  cat("Mean absolute values over the rows (main effects on the diagonal):\n")
  print(mean_abs[keep, keep, drop = FALSE], ...)
  if (d[2L] > length(keep)) cat(sprintf("... %d more features\n", d[2L] - length(keep)))
  invisible(x)
}

#' @export
print.mivra_loss <- function(x, rows = 10L, ...) {
  loss <- if (identical(attr(x, "loss"), "log-loss")) "log-loss" else "squared error"
  print_per_sample(x, sprintf("Per-sample shares of the %s: %d rows x %d features", loss,
                              nrow(x), ncol(x)), rows, ...)
}

# Long form: one line per row and feature, rows running fastest.
long_form <- function(x, feature_values = NULL) {
  n <- nrow(x)
  p <- ncol(x)
  out <- data.frame(row = rep(seq_len(n), times = p), feature = rep(colnames(x), each = n),
                    value = as.vector(plain_matrix(x)), stringsAsFactors = FALSE)
  if (!is.null(feature_values)) out$feature_value <- as.vector(feature_values)
  out
}

#' @export
as.data.frame.mivra_shap <- function(x, row.names = NULL, optional = FALSE, ...) {
  # Feature values only when there is one per column: not for feature groups.
  xm <- attr(x, "x")
  if (is.null(xm) || !identical(dim(xm)[1:2], dim(x)[1:2]) ||
      !identical(colnames(xm), colnames(x))) {
    xm <- NULL
  }
  if (length(dim(x)) == 3L) {
    # One block of rows per class, with the class named in a column.
    classes <- dimnames(x)[[3L]]
    parts <- lapply(seq_along(classes), function(k) {
      part <- long_form(class_slice(x, k), xm)
      cbind(part[1:2], class = rep(classes[k], nrow(part)), part[-(1:2)],
            stringsAsFactors = FALSE)
    })
    return(do.call(rbind, parts))
  }
  long_form(x, xm)
}

# Slice k of the n x p x K TreeSHAP values of a model of K outputs, as an
# n x p matrix with the row and feature names.
class_slice <- function(x, k) {
  out <- unclass(x)[, , k, drop = FALSE]
  dim(out) <- dim(x)[1:2]
  dimnames(out) <- dimnames(x)[1:2]
  out
}

#' @export
as.data.frame.mivra_loss <- function(x, row.names = NULL, optional = FALSE, ...) long_form(x)

#' TreeSHAP values for shapviz
#'
#' Makes a `shapviz` object of a [mivra_shap()] result, with the features it
#' was computed on and its baseline, so that `shapviz::shapviz(mivra_shap(model, x))`
#' gives shapviz's importance, dependence and waterfall plots. The n x p x K
#' values of a model of K classes give one `shapviz` object per class, with
#' that class's baseline, combined by `shapviz::mshapviz()` and named by
#' class.
#'
#' @param object A `mivra_shap` result.
#' @param X Feature values shown in the plots; by default the features as
#'   they were given in `x` when it was a data frame (factors with their
#'   labels; with `groups = "predictors"` of a framework's fit, the user's
#'   variables), else the model's columns the values were computed on.
#' @param baseline The model's expected output; by default the result's
#'   (one per class for a model of K classes).
#' @param ... Passed to shapviz's matrix method.
#' @return A `shapviz` object, or for a model of K classes an `mshapviz`
#'   object of one per class.
#' @examples
#' if (requireNamespace("shapviz", quietly = TRUE)) {
#'   model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
#'   data <- read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
#'   x <- as.matrix(data[, setdiff(names(data), "y")])
#'   sv <- shapviz::shapviz(mivra_shap(model, x))
#'   shapviz::sv_importance(sv)
#' }
#' @exportS3Method shapviz::shapviz
shapviz.mivra_shap <- function(object, X = shap_feature_values(object),
                               baseline = attr(object, "baseline"), ...) {
  if (is.null(X) || !all(colnames(object) %in% colnames(X))) {
    abort("`X` needs a column of feature values for every column of the TreeSHAP values (",
         "values of feature groups have none of their own); pass them as `X`.",
          class = "mivra_data_error")
  }
  if (!requireNamespace("shapviz", quietly = TRUE)) {
    abort("shapviz() needs the shapviz package: install.packages(\"shapviz\").",
          class = "mivra_dependency_error")
  }
  if (length(dim(object)) == 3L) {
    classes <- dimnames(object)[[3L]]
    if (length(baseline) != length(classes)) {
      abort("`baseline` needs one value per class (", length(classes), ").",
            class = "mivra_argument_error")
    }
    per_class <- lapply(seq_along(classes), function(k) {
      shapviz::shapviz(class_slice(object, k), X = as.data.frame(X),
                       baseline = unname(baseline[k]), ...)
    })
    return(shapviz::mshapviz(stats::setNames(per_class, classes)))
  }
  shapviz::shapviz(plain_matrix(object), X = as.data.frame(X), baseline = baseline, ...)
}

#' SHAP interaction values for shapviz
#'
#' Makes a `shapviz` object of a [mivra_shap()] result with `interactions =
#' TRUE`: the TreeSHAP values (the array summed over its last index), the
#' features they were computed on and the baseline, with the array as
#' shapviz's `S_inter`, so that `shapviz::sv_interaction()` and
#' `shapviz::sv_dependence(color_var = "auto")` use the interaction values.
#'
#' @param object A `mivra_shap_interactions` result.
#' @inheritParams shapviz.mivra_shap
#' @return A `shapviz` object.
#' @examples
#' if (requireNamespace("shapviz", quietly = TRUE)) {
#'   model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
#'   data <- read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
#'   x <- as.matrix(data[, setdiff(names(data), "y")])
#'   sv <- shapviz::shapviz(mivra_shap(model, x[1:50, ], interactions = TRUE))
#'   shapviz::sv_interaction(sv)
#' }
#' @exportS3Method shapviz::shapviz
shapviz.mivra_shap_interactions <- function(object, X = shap_feature_values(object),
                                            baseline = attr(object, "baseline"), ...) {
  inter <- plain_matrix(object)
  d <- dim(inter)
  # The TreeSHAP values of an n x p x p array: its sums over the last index.
  values_of <- function(slice) {
    values <- apply(slice, c(1L, 2L), sum)
    dim(values) <- dim(slice)[1:2]
    dimnames(values) <- dimnames(slice)[1:2]
    class(values) <- c("mivra_shap", class(values))
    values
  }
  if (length(d) == 4L) {
    classes <- dimnames(inter)[[4L]]
    if (length(baseline) != length(classes)) {
      abort("`baseline` needs one value per class (", length(classes), ").",
            class = "mivra_argument_error")
    }
    per_class <- lapply(seq_along(classes), function(k) {
      slice <- inter[, , , k, drop = FALSE]
      dim(slice) <- d[1:3]
      dimnames(slice) <- dimnames(inter)[1:3]
      shapviz.mivra_shap(values_of(slice), X = X, baseline = unname(baseline[k]), S_inter = slice, ...)
    })
    return(shapviz::mshapviz(stats::setNames(per_class, classes)))
  }
  shapviz.mivra_shap(values_of(inter), X = X, baseline = baseline, S_inter = inter, ...)
}
