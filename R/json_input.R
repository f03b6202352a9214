# Reads a model given as a file path, a JSON string or a raw vector. Files
# and raw vectors whose bytes are not JSON text (a binary format such as
# UBJSON) are refused with `binary_message` when one is given, else as
# invalid JSON, before any parsing.
read_model_json <- function(model, what, binary_message = NULL) {
  text <- if (is.raw(model)) {
    model_text(model, what, binary_message)
  } else if (is.character(model) && length(model) == 1L && !is.na(model)) {
    if (grepl("^\\s*[\\{\\[]", model)) {
      model
    } else {
      if (!file.exists(model)) stop(what, " model file not found: ", model, call. = FALSE)
      model_text(readBin(model, "raw", file.size(model)), what, binary_message)
    }
  } else {
    stop(what, " model must be a file path, a JSON string or a raw vector.", call. = FALSE)
  }
  parse <- function(text) {
    jsonlite::fromJSON(text, simplifyVector = TRUE, simplifyDataFrame = FALSE,
                       simplifyMatrix = FALSE)
  }
  tryCatch(parse(text), error = function(e) {
    # XGBoost writes NaN and infinite numbers as the bare words NaN and
    # Infinity (NaN at its categorical splits), which JSON has no place for:
    # outside strings, they are read as a missing value and +-1e999
    # (infinite in double).
    skip_strings <- "\"(?:[^\"\\\\]|\\\\.)*\"(*SKIP)(*FAIL)|"
    loose <- gsub(paste0(skip_strings, "([\\[,:]\\s*)NaN(?=\\s*[],}])"), "\\1null", text,
                  perl = TRUE)
    loose <- gsub(paste0(skip_strings, "([\\[,:]\\s*-?)Infinity(?=\\s*[],}])"), "\\11e999",
                  loose, perl = TRUE)
    if (!identical(loose, text)) {
      out <- tryCatch(parse(loose), error = function(e2) NULL)
      if (!is.null(out)) return(out)
    }
    stop(what, " model is not valid JSON: ", conditionMessage(e), call. = FALSE)
  })
}

# The bytes of a model as text, unless they hold binary data.
model_text <- function(bytes, what, binary_message) {
  if (binary_model_bytes(bytes)) {
    if (!is.null(binary_message)) stop(binary_message, call. = FALSE)
    stop(what, " model is not valid JSON: it holds binary data, not text.", call. = FALSE)
  }
  rawToChar(bytes)
}

# TRUE for bytes that JSON text cannot hold: control characters other than
# whitespace (JSON escapes them inside strings), or UBJSON's opening of an
# object, "{" directly followed by the type marker of the first key's length
# (i, U, I, l, L) or by an optimised-container marker ($, #).
binary_model_bytes <- function(bytes) {
  if (!length(bytes)) return(FALSE)
  ints <- as.integer(bytes)
  if (any(ints < 0x20L & !ints %in% c(0x09L, 0x0AL, 0x0CL, 0x0DL))) return(TRUE)
  first <- which(!ints %in% c(0x09L, 0x0AL, 0x0CL, 0x0DL, 0x20L))[1L]
  !is.na(first) && first < length(ints) && ints[first] == utf8ToInt("{") &&
    ints[first + 1L] %in% utf8ToInt("iUIlL$#")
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
