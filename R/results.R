#' @export
print.mivra_rsq <- function(x, digits = 4, ...) {
  tab <- as.data.frame(x)
  cat(sprintf("Shapley decomposition of R-squared over %d features (n = %d)\n",
              nrow(tab), x$n))
  cat(sprintf("Sum of shares: %s\n", format(sum(x$rsq), digits = digits)))
  print(tab[order(-tab$rsq), , drop = FALSE], digits = digits, row.names = FALSE)
  invisible(x)
}

#' @export
as.data.frame.mivra_rsq <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(feature = names(x$rsq), rsq = unname(x$rsq), sd = unname(x$sd),
             stringsAsFactors = FALSE, row.names = row.names)
}

#' Plot per-feature R-squared shares
#'
#' Horizontal bars of the shares, largest on top, with +/- 2 standard
#' deviation whiskers where the spread is known.
#'
#' @param x A `mivra_rsq` result.
#' @param top Number of features to show.
#' @param ... Passed to [graphics::barplot()].
#' @export
plot.mivra_rsq <- function(x, top = 20L, ...) {
  ord <- order(x$rsq)
  ord <- utils::tail(ord, top)
  rsq <- x$rsq[ord]
  sd <- x$sd[ord]
  lim <- range(0, rsq - 2 * sd, rsq + 2 * sd, na.rm = TRUE)
  mids <- graphics::barplot(rsq, horiz = TRUE, las = 1, xlim = lim,
                            xlab = "share of R-squared", ...)
  ok <- is.finite(sd) & sd > 0
  if (any(ok)) {
    graphics::arrows(rsq[ok] - 2 * sd[ok], mids[ok], rsq[ok] + 2 * sd[ok], mids[ok],
                     angle = 90, code = 3, length = 0.03)
  }
  invisible(x)
}
