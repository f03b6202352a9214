# Reads a model given as a file path, a JSON string or a raw vector.
read_model_json <- function(model, what) {
  text <- if (is.raw(model)) {
    rawToChar(model)
  } else if (is.character(model) && length(model) == 1L && !is.na(model)) {
    if (grepl("^\\s*[\\{\\[]", model)) {
      model
    } else {
      if (!file.exists(model)) stop(what, " model file not found: ", model, call. = FALSE)
      paste(readLines(model, warn = FALSE), collapse = "\n")
    }
  } else {
    stop(what, " model must be a file path, a JSON string or a raw vector.", call. = FALSE)
  }
  tryCatch(jsonlite::fromJSON(text, simplifyVector = TRUE, simplifyDataFrame = FALSE,
                              simplifyMatrix = FALSE),
           error = function(e) {
             stop(what, " model is not valid JSON: ", conditionMessage(e), call. = FALSE)
           })
}

json_field <- function(x, path, what) {
  for (key in path) {
    if (!is.list(x) || is.null(x[[key]])) {
      stop(what, " model JSON lacks ", paste(path, collapse = " > "), ".", call. = FALSE)
    }
    x <- x[[key]]
  }
  x
}
