# Data as a model's trees see it, which the engine works out itself: the
# input of the registered reference routines, which the tests and benchmarks
# check the engine against. Float-rounded for the float rules; missing
# values of symmetric trees replaced by the side they go to.
rule_input <- function(model, xm) {
  if (model$rule %in% c("float_lt", "float_le")) as_float32(xm) else xm
}

symmetric_input <- function(model, xm) {
  xm <- as_float32(xm)
  for (j in which(model$nan_right)) xm[is.na(xm[, j]), j] <- Inf
  xm[is.na(xm)] <- -Inf
  xm
}
