# A reader of UBJSON (Universal Binary JSON), the binary model format of
# XGBoost (files not ending in .json, xgb.save.raw(raw_format = "ubj")).
#
# A value is a one-byte type marker and its payload, numbers big-endian:
#   Z null, N no-op, T true, F false,
#   i int8, U uint8, I int16, l int32, L int64, d float32, D float64,
#   H a number as text, C one character, S a string (its length, then bytes),
#   [ ... ] an array, { ... } an object (keys are strings without marker).
# A container may give the type of all its elements after "$" (they then
# carry no marker) and must then give their count after "#"; with a count
# and no type, each element has its marker; without either, it ends at "]"
# or "}". XGBoost writes its numeric arrays typed and counted, which are read
# here in one readBin() call each, so a 500-tree model takes a moment.
#
# The result has the shape jsonlite::fromJSON(simplifyVector = TRUE,
# simplifyDataFrame = FALSE, simplifyMatrix = FALSE) gives the same document
# as JSON text: objects are named lists, arrays of scalars vectors (null as
# NA), other arrays lists, and an empty array list(). A float32 number is
# read as the double that the shortest decimal that gives it back reads as
# (the form in which XGBoost writes it in JSON), so that a model reads
# alike from its UBJSON and its JSON; NaN becomes NA as in the JSON route
# (see read_model_json()).
#
# Malformed input (a truncated value, an unknown marker, a count beyond the
# bytes left, nesting deeper than `max_depth`, bytes after the value) is
# refused with a mivra_model_error naming `what` and the byte offset.
read_ubjson <- function(bytes, what, max_depth = 64L) {
  n_bytes <- length(bytes)
  pos <- 0L  # bytes read so far
  fail <- function(...) {
    abort(what, " model is not valid UBJSON: ", ..., " (at byte ", pos, ").",
          class = "mivra_model_error")
  }
  take <- function(k) {
    if (k > n_bytes - pos) fail("it ends in the middle of a value")
    out <- bytes[pos + seq_len(k)]
    pos <<- pos + k
    out
  }
  byte <- function() as.integer(take(1L))
  # Integers of 1, 2, 4 or 8 bytes; those of 8 as doubles (exact up to 2^53)
  # unless every one fits an R integer.
  int_values <- function(size, count, signed = TRUE) {
    raw <- take(size * count)
    if (size == 8L) {
      words <- readBin(raw, "integer", n = 2L * count, size = 4L, endian = "big")
      hi <- words[2L * seq_len(count) - 1L]
      lo <- words[2L * seq_len(count)]
      v <- hi * 4294967296 + ifelse(lo < 0L, lo + 4294967296, lo)
      # As jsonlite reads whole numbers: integers when they fit.
      return(if (all(abs(v) <= .Machine$integer.max)) as.integer(v) else v)
    }
    readBin(raw, "integer", n = count, size = size, signed = signed || size > 2L,
            endian = "big")
  }
  float_values <- function(size, count) {
    v <- readBin(take(size * count), "double", n = count, size = size, endian = "big")
    if (size == 4L) v <- float_as_json(v)
    v[is.nan(v)] <- NA_real_
    v
  }
  # A length or count: an integer of any size, not negative.
  count_of <- function(marker) {
    k <- switch(rawToChar(as.raw(marker)),
                i = int_values(1L, 1L), U = int_values(1L, 1L, signed = FALSE),
                I = int_values(2L, 1L), l = int_values(4L, 1L), L = int_values(8L, 1L),
                fail("a length must be an integer, not marker '", marker_text(marker), "'"))
    if (is.na(k) || k < 0 || k > n_bytes) fail("length ", k, " is impossible")
    as.integer(k)
  }
  string_of <- function(k) {
    raw <- take(k)
    if (any(raw == as.raw(0L))) fail("a string holds a NUL byte")
    s <- rawToChar(raw)
    Encoding(s) <- "UTF-8"
    if (!validUTF8(s)) fail("a string is not UTF-8")
    s
  }
  # `count` values of one marker, as a vector (scalars) or a list.
  values_of <- function(marker, count, depth) {
    m <- rawToChar(as.raw(marker))
    switch(m,
           i = int_values(1L, count), U = int_values(1L, count, signed = FALSE),
           I = int_values(2L, count), l = int_values(4L, count), L = int_values(8L, count),
           d = float_values(4L, count), D = float_values(8L, count),
           T = rep(TRUE, count), F = rep(FALSE, count), Z = rep(NA, count),
           lapply(seq_len(count), function(i) value_of(marker, depth)))
  }
  value_of <- function(marker, depth) {
    if (depth > max_depth) fail("containers nest deeper than ", max_depth, " levels")
    m <- rawToChar(as.raw(marker))
    switch(m,
           Z = NULL, T = TRUE, F = FALSE,
           i = , U = , I = , l = , L = , d = , D = values_of(marker, 1L, depth),
           H = {
             v <- suppressWarnings(as.numeric(string_of(count_of(byte()))))
             if (is.na(v)) fail("a high-precision number is not a number")
             v
           },
           C = string_of(1L),
           S = string_of(count_of(byte())),
           `[` = container(FALSE, depth + 1L),
           `{` = container(TRUE, depth + 1L),
           fail("unknown type marker '", marker_text(marker), "'"))
  }
  container <- function(object, depth) {
    close <- if (object) 0x7DL else 0x5DL
    type <- NULL
    count <- NULL
    marker <- byte()
    if (marker == 0x24L) {  # $
      type <- byte()
      if (type == 0x4EL) fail("a container cannot be typed as no-op")
      if (byte() != 0x23L) fail("a typed container lacks its count")
      marker <- 0x23L
    }
    if (marker == 0x23L) {  # #
      count <- count_of(byte())
      # Every element takes at least one byte, unless typed with no payload.
      if (!object && !(type %in% c(0x5AL, 0x54L, 0x46L)) && count > n_bytes - pos) {
        fail("a count of ", count, " is more than the bytes left")
      }
    }
    keys <- character()
    items <- list()
    if (!is.null(count)) {
      if (object) {
        keys <- character(count)
        items <- vector("list", count)
        for (k in seq_len(count)) {
          keys[k] <- string_of(count_of(byte()))
          items[k] <- list(value_of(if (is.null(type)) byte() else type, depth))
        }
      } else if (!is.null(type)) {
        return(simplify_array(values_of(type, count, depth)))
      } else {
        items <- vector("list", count)
        for (k in seq_len(count)) items[k] <- list(value_of(byte(), depth))
      }
    } else {
      pos <<- pos - 1L  # the first element's marker, or the end
      repeat {
        marker <- byte()
        if (marker == close) break
        if (marker == 0x4EL) next
        if (object) {
          keys <- c(keys, string_of(count_of(marker)))
          marker <- byte()
          while (marker == 0x4EL) marker <- byte()
        }
        items[length(items) + 1L] <- list(value_of(marker, depth))
      }
    }
    if (object) {
      names(items) <- keys
      return(items)
    }
    simplify_array(items)
  }
  first <- if (n_bytes) byte() else fail("it is empty")
  out <- value_of(first, 0L)
  if (pos < n_bytes) fail("bytes follow the end of the model")
  out
}

marker_text <- function(marker) {
  if (marker >= 0x21L && marker <= 0x7EL) rawToChar(as.raw(marker)) else sprintf("0x%02X", marker)
}

# An array as jsonlite simplifies it: empty as list(), scalars (with null
# as NA) as a vector, anything else as the list.
simplify_array <- function(items) {
  if (!length(items)) return(list())
  if (!is.list(items)) return(items)
  scalar <- vapply(items, function(v) is.null(v) || (is.atomic(v) && length(v) == 1L), TRUE)
  if (!all(scalar)) return(items)
  items[vapply(items, is.null, TRUE)] <- list(NA)
  unlist(items, use.names = FALSE)
}

# Float32 values as the doubles that their shortest round-trip decimals
# read as, parsed by the parser of the JSON route: the value XGBoost's JSON
# holds for the same number. Nine significant digits always give a float
# back, and if k digits do, so do k + 1: the shortest count is found by
# bisection (four passes over the values), and the decimals found are
# parsed once at the end.
float_as_json <- function(v) {
  out <- v
  finite <- which(is.finite(v))
  if (!length(finite)) return(out)
  f <- v[finite]
  text <- sprintf("%.8e", f)
  lo <- rep(1L, length(f))
  hi <- rep(9L, length(f))
  repeat {
    open <- which(lo < hi)
    if (!length(open)) break
    mid <- (lo[open] + hi[open]) %/% 2L
    s <- sprintf("%.*e", mid - 1L, f[open])
    hit <- as_float32(as.double(s)) == f[open]
    text[open[hit]] <- s[hit]
    hi[open[hit]] <- mid[hit]
    lo[open[!hit]] <- mid[!hit] + 1L
  }
  out[finite] <- as.double(jsonlite::parse_json(paste0("[", paste(text, collapse = ","), "]"),
                                                simplifyVector = TRUE))
  out
}

# Whether bytes hold UBJSON: an object whose first key is given by its
# length's integer marker, or an optimised object ("$" or "#").
ubjson_bytes <- function(bytes) {
  length(bytes) >= 2L && bytes[1L] == as.raw(0x7BL) &&
    as.integer(bytes[2L]) %in% utf8ToInt("iUIlL$#")
}
