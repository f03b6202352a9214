# Best-of-`repeats` CPU seconds (user + system) of an expression, evaluated
# in the caller's frame, with its value: list(cpu, value).
cpu_best <- function(expr, repeats = 3L) {
  expr <- substitute(expr)
  env <- parent.frame()
  best <- Inf
  for (k in seq_len(repeats)) {
    invisible(gc())
    st <- system.time(value <- eval(expr, env))
    best <- min(best, st[["user.self"]] + st[["sys.self"]])
  }
  list(cpu = best, value = value)
}
