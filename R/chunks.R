# Distributed runs. Rows are independent, so a call can send chunks of rows
# to the workers of the user's future plan() and put the results together in
# row order. The engine sums rows in units of engine_constants()'s
# `sum_unit_rows` rows counted from the first row; chunks start at multiples
# of it and the units' partial sums are added in order, so the totals are
# the same, bit for bit, as in one process.

# Number of chunks: `chunks` when given, else one per worker of the current
# future plan (one when future is not in use).
chunk_count <- function(chunks) {
  if (!is.null(chunks)) {
    if (!is.numeric(chunks) || length(chunks) != 1L || is.na(chunks) || chunks < 1 ||
        chunks != round(chunks)) {
      abort("`chunks` must be one whole number of at least 1.", class = "mivra_argument_error")
    }
    return(as.integer(chunks))
  }
  if (!isNamespaceLoaded("future")) return(1L)
  as.integer(max(1, future::nbrOfWorkers()))
}

# Row ranges of the chunks: whole units, as even as they can be.
row_chunks <- function(n, chunks) {
  sum_unit_rows <- engine_constants()$sum_unit_rows
  units <- ceiling(n / sum_unit_rows)
  k <- min(chunks, units)
  if (k <= 1L) return(list(seq_len(n)))
  cut_units <- floor(units * seq(0, k) / k)
  lapply(seq_len(k), function(i) {
    from <- cut_units[i] * sum_unit_rows + 1
    to <- min(n, cut_units[i + 1] * sum_unit_rows)
    seq.int(from, to)
  })
}

# Runs fun(x, y, progress, first_row, total_rows, exact) on every chunk of
# rows (first_row: the 0-based index of the chunk's first row; total_rows:
# the rows of all chunks, for which every chunk chooses the same plans of
# its trees; exact: the chunk's rows of `exact`, a matrix of one row per
# row, or NULL): in this process for one chunk, else as futures. Returns the
# results in row order.
over_row_chunks <- function(xm, y, chunks, fun, exact = NULL) {
  total_rows <- nrow(xm)
  ranges <- row_chunks(total_rows, chunk_count(chunks))
  if (length(ranges) == 1L) return(list(fun(xm, y, TRUE, 0, total_rows, exact)))
  if (!requireNamespace("future", quietly = TRUE)) {
    abort("Running in chunks needs the future package.", class = "mivra_dependency_error")
  }
  futures <- lapply(ranges, function(rows) {
    part_x <- xm[rows, , drop = FALSE]
    part_y <- if (is.null(y)) NULL else if (is.matrix(y)) y[rows, , drop = FALSE] else y[rows]
    part_exact <- if (is.null(exact)) NULL else exact[rows, , drop = FALSE]
    first_row <- rows[1L] - 1
    future::future(fun(part_x, part_y, FALSE, first_row, total_rows, part_exact),
                   globals = list(fun = fun, part_x = part_x, part_y = part_y,
                                  first_row = first_row, total_rows = total_rows,
                                  part_exact = part_exact),
                   packages = "mivra", seed = NULL)
  })
  future::value(futures)
}

# The engine's results of consecutive chunks as one result.
combine_engine_parts <- function(parts) {
  if (length(parts) == 1L) return(parts[[1L]])
  stack <- function(field) {
    if (is.null(parts[[1L]][[field]])) NULL else bind_row_parts(lapply(parts, `[[`, field))
  }
  out <- parts[[1L]]
  out$unit_sum <- stack("unit_sum")
  out$unit_sumsq <- stack("unit_sumsq")
  out$unit_mc_var <- stack("unit_mc_var")
  out$loss_sum <- add_units_in_order(out$unit_sum)
  out$loss_sumsq <- add_units_in_order(out$unit_sumsq)
  out$mc_var <- add_units_in_order(out$unit_mc_var)
  if (!is.null(out$unit_interaction_sum)) {
    # P x P totals from the units' sums, added in order as the engine adds them.
    cells <- dim(out$interaction_sum)
    out$unit_interaction_sum <- stack("unit_interaction_sum")
    out$unit_interaction_sumsq <- stack("unit_interaction_sumsq")
    out$interaction_sum <- matrix(add_units_in_order(out$unit_interaction_sum), cells[1L], cells[2L])
    out$interaction_sumsq <- matrix(add_units_in_order(out$unit_interaction_sumsq), cells[1L], cells[2L])
  }
  out$row_loss <- stack("row_loss")
  # A pilot's exact part only where every chunk kept one, with the same
  # kernels.
  kept <- vapply(parts, function(part) {
    !is.null(part$exact_part) && identical(part$kernel, parts[[1L]]$kernel)
  }, TRUE)
  out$exact_part <- if (all(kept)) stack("exact_part")
  out$shap <- stack("shap")
  out$shap_interactions <- stack("shap_interactions")
  out$prediction <- bind_row_parts(lapply(parts, `[[`, "prediction"))
  out
}

# Consecutive chunks' rows of vectors, matrices or arrays (the TreeSHAP
# values of a model with one output per class, n x p x K; interaction
# values, n x p x p and n x p x p x K) as one.
bind_row_parts <- function(parts) {
  d <- dim(parts[[1L]])
  if (is.null(d)) return(unlist(parts, use.names = FALSE))
  if (length(d) == 2L) return(do.call(rbind, parts))
  rows <- vapply(parts, nrow, 1L)
  # Column-major: a part is a matrix of its rows by everything past them.
  out <- matrix(0, sum(rows), prod(d[-1L]))
  at <- 0L
  for (i in seq_along(parts)) {
    out[at + seq_len(rows[i]), ] <- matrix(parts[[i]], rows[i])
    at <- at + rows[i]
  }
  dim(out) <- c(sum(rows), d[-1L])
  out
}

# Column totals, adding the rows one after the other as the engine does.
add_units_in_order <- function(units) {
  total <- numeric(ncol(units))
  for (i in seq_len(nrow(units))) total <- total + units[i, ]
  total
}
