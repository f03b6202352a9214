#' Evaluation tables for the general-tree decomposition
#'
#' Builds the inverse Vandermonde table `V` and the roots-of-unity table `Z`
#' for every number of evaluation points up to `n`. Both are complex matrices
#' of `n + 1` rows and `n` columns; row `d` serves polynomials of degree
#' below `d`. The general-tree routines need `n` at least the number of
#' distinct split features of every tree.
#'
#' @param n Largest number of evaluation points, a single whole number in
#'   0..2000.
#' @return A list with the complex matrices `V` and `Z`.
#' @keywords internal
#' @noRd
mivra_tables <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 || n != trunc(n) ||
      n > .Machine$integer.max) {
    abort("`n` must be a single non-negative whole number.", class = "mivra_argument_error")
  }
  # The tables hold 2 n^2 complex entries and take n^3 steps to build.
  if (n > 2000) abort("`n` must be at most 2000; the tables grow as n^2.",
                      class = "mivra_argument_error")
  n <- as.integer(n)
  list(V = .Call(`_mivra_store_complex_v_invc`, n),
       Z = .Call(`_mivra_store_complex_root`, n))
}
