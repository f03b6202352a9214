# Single-precision helpers. Models such as XGBoost and CatBoost compare
# feature values and thresholds as floats; rounding both to float (kept in a
# double, which holds every float exactly) makes double comparisons agree
# with the model's own.

# Rounds to the nearest float (ties to even), keeping NA/NaN and infinities.
as_float32 <- function(x) {
  if (!length(x)) {
    # An empty matrix keeps its shape and names: a 0-row x stays 0 x p.
    storage.mode(x) <- "double"
    return(x)
  }
  out <- readBin(writeBin(as.double(x), raw(), size = 4L), "double", size = 4L,
                 n = length(x))
  dim(out) <- dim(x)
  dimnames(out) <- dimnames(x)
  out
}
