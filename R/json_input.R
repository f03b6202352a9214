# Reads a model given as a file path, a JSON string or a raw vector. With
# `ubjson = TRUE`, files and raw vectors holding UBJSON (see read_ubjson())
# are read as such. Other files and raw vectors whose bytes are not JSON
# text (a binary format) are refused with `binary_message` when one is
# given, else as invalid JSON, before any parsing.
read_model_json <- function(model, what, binary_message = NULL, ubjson = FALSE) {
  bytes <- NULL
  text <- NULL
  if (is.raw(model)) {
    bytes <- model
  } else if (is.character(model) && length(model) == 1L && !is.na(model)) {
    if (grepl("^\\s*[\\{\\[]", model)) {
      text <- model
    } else {
      if (!file.exists(model)) abort(what, " model file not found: ", model,
                                     class = "mivra_model_error")
      bytes <- readBin(model, "raw", file.size(model))
    }
  } else {
    abort(what, " model must be a file path, a JSON string or a raw vector.",
          class = "mivra_model_error")
  }
  if (!is.null(bytes)) {
    if (ubjson && ubjson_bytes(bytes)) return(read_ubjson(bytes, what))
    text <- model_text(bytes, what, binary_message, ubjson)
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
    abort(what, " model is not valid JSON: ", conditionMessage(e), class = "mivra_model_error")
  })
}

# The bytes of a model as text, unless they hold binary data.
model_text <- function(bytes, what, binary_message, ubjson = FALSE) {
  if (binary_model_bytes(bytes)) {
    if (!is.null(binary_message)) abort(binary_message, class = "mivra_unsupported_error")
    abort(what, " model is not valid ", if (ubjson) "JSON or UBJSON" else "JSON",
          ": it holds binary data", if (ubjson) " that does not open as UBJSON does" else
          ", not text", ".", class = "mivra_model_error")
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
      abort(what, " model JSON lacks ", paste(path, collapse = " > "), ".",
            class = "mivra_model_error")
    }
    x <- x[[key]]
  }
  x
}
