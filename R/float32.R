# Single-precision helpers. Models such as XGBoost and CatBoost compare
# feature values and thresholds as floats; rounding both to float (kept in a
# double, which holds every float exactly) makes double comparisons agree
# with the model's own.

# Rounds to the nearest float (ties to even), keeping NA/NaN and infinities.
as_float32 <- function(x) {
  if (!length(x)) return(as.double(x))
  out <- readBin(writeBin(as.double(x), raw(), size = 4L), "double", size = 4L,
                 n = length(x))
  dim(out) <- dim(x)
  dimnames(out) <- dimnames(x)
  out
}

# The largest float strictly below each float-valued entry of x.
prev_float32 <- function(x) {
  x <- as_float32(x)
  bits <- readBin(writeBin(x, raw(), size = 4L), "integer", size = 4L, n = length(x))
  finite <- is.finite(x)
  pos <- finite & x > 0
  neg <- finite & x < 0
  zero <- finite & x == 0
  bits[pos] <- bits[pos] - 1L              # positive: one step down in magnitude
  bits[neg] <- bits[neg] + 1L              # negative: one step up in magnitude
  out <- readBin(writeBin(bits, raw(), size = 4L), "double", size = 4L, n = length(x))
  out[zero] <- -readBin(writeBin(1L, raw(), size = 4L), "double", size = 4L)
  out[!finite] <- x[!finite]
  out
}
