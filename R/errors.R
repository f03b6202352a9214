# One way for mivra to fail: a condition of class "mivra_error" with a
# subclass that names the kind of fault, so that a caller can catch the
# kind it can handle:
#   mivra_argument_error     an option or argument of a verb or an adapter
#   mivra_data_error         `x`, `y`, `train_x` or `newdata`
#   mivra_model_error        a model, fit, file or tree that cannot be read
#   mivra_unsupported_error  a kind of model or split that mivra does not read
#   mivra_dependency_error   a suggested package that the call needs
#   mivra_resource_error     something the system refused the call (a thread,
#                            memory), with none of its input at fault
#   mivra_internal_error     a broken invariant that valid input cannot reach
abort <- function(..., class) {
  msg <- paste0(...)
  if (identical(class, "mivra_internal_error")) {
    msg <- paste0("Internal error in mivra: ", msg, " This is a bug; please report it with the ",
                  "call that raised it.")
  }
  stop(structure(class = c(class, "mivra_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

# Evaluates a .Call of a native routine (given as the argument itself, so
# that it is evaluated here); its errors become mivra's conditions, by the
# class of the C++ exception: a broken invariant of the native code is an
# internal error, a refused option an argument error, a thread or memory the
# system refused a resource error; any other refusal concerns the model or
# data it was given.
native_call <- function(call) {
  withCallingHandlers(
    call,
    `mivra::InternalError` = function(e) abort(conditionMessage(e), class = "mivra_internal_error"),
    `mivra::ArgumentError` = function(e) abort(conditionMessage(e), class = "mivra_argument_error"),
    `mivra::ResourceError` = function(e) abort(conditionMessage(e), class = "mivra_resource_error"),
    `mivra::UnsupportedError` = function(e) {
      abort(conditionMessage(e), class = "mivra_unsupported_error")
    },
    `std::bad_alloc` = function(e) {
      abort("Not enough memory for the call (", conditionMessage(e), "); try fewer rows at a ",
            "time (chunks) or fewer threads.", class = "mivra_resource_error")
    },
    `C++Error` = function(e) abort(conditionMessage(e), class = "mivra_model_error"))
}

# Evaluates a call into a peer package that reads a fit (given as the
# argument itself, so that it is evaluated here): the peer's refusal of the
# fit it was given (a booster freed or from another version, say) becomes a
# model error that keeps the peer's message.
peer_call <- function(call, what) {
  tryCatch(call, error = function(e) {
    abort(what, " failed: ", conditionMessage(e), class = "mivra_model_error")
  })
}
