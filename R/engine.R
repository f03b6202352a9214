# The native ensemble engine for general trees: one call does a whole model,
# reading x in place, in blocks of rows, on several threads.

# Default thread count: every core this process may use. parallelly (there
# whenever future is) honours the cores a scheduler or a future worker was
# given; without it, every core of the machine.
default_threads <- function() {
  n <- if (requireNamespace("parallelly", quietly = TRUE)) {
    parallelly::availableCores()
  } else {
    parallel::detectCores()
  }
  if (is.na(n) || n < 1L) 1L else as.integer(n)
}

check_threads <- function(threads) {
  if (is.null(threads)) return(default_threads())
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 1 ||
      threads != round(threads)) {
    stop("`threads` must be one whole number of at least 1.", call. = FALSE)
  }
  as.integer(threads)
}

# Runs the engine on a general-tree model. xm: the model's feature matrix
# (double, columns in the model's order); y: the response or NULL for
# TreeSHAP values only; players: NULL or feature_players()' grouping.
engine_run <- function(model, xm, y = NULL, row_loss = FALSE, shap = FALSE, threads = NULL,
                       block_rows = 4096L, kernel = "auto", isa = "auto", memory_budget = 2^30,
                       players = NULL, progress = TRUE, trees = "sequential") {
  if (!is.double(xm)) storage.mode(xm) <- "double"
  options <- list(squared = !is.null(y), row_loss = row_loss, shap = shap, trees = trees,
                  threads = check_threads(threads), block_rows = as.integer(block_rows),
                  kernel = kernel, isa = isa, memory_budget = as.double(memory_budget))
  native_model <- list(trees = model$trees, scale = model$scale, base_score = model$base_score,
                       rule = model$rule, n_features = model$n_features,
                       player = players$player, n_players = players$n_players)
  env <- environment()
  bar <- NULL
  show <- function(done, total) {
    if (is.null(bar)) {
      bar <<- cli::cli_progress_bar("Decomposing", total = total, .envir = env)
    }
    cli::cli_progress_update(id = bar, set = done, .envir = env)
  }
  .Call(`_mivra_ensemble_decompose`, xm, seq_len(model$n_features) - 1L,
        if (is.null(y)) NULL else as.double(y), native_model, options, if (progress) show)
}

# The engine's work on rows, as a function of the rows alone, for
# over_row_chunks(); its environment holds only what a worker needs.
engine_job <- function(model, row_loss = FALSE, shap = FALSE, threads = NULL, players = NULL,
                       trees = "sequential") {
  force(model); force(row_loss); force(shap); force(threads); force(players); force(trees)
  function(x, y, progress) {
    engine_run(model, x, y, row_loss = row_loss, shap = shap, threads = threads,
               players = players, progress = progress, trees = trees)
  }
}

# Runs the engine over the rows of xm, in chunks over the future plan's
# workers when there are several. Symmetric models run as the general trees
# they are, on their data as their splits see it.
engine_rows <- function(model, xm, y = NULL, row_loss = FALSE, shap = FALSE, threads = NULL,
                        players = NULL, chunks = NULL, trees = "sequential") {
  if (model$kind == "symmetric") {
    xm <- symmetric_input(model, xm)
    model <- symmetric_as_general(model)
  }
  if (!is.double(xm)) storage.mode(xm) <- "double"
  if (!is.null(threads)) threads <- check_threads(threads)
  job <- engine_job(model, row_loss, shap, threads, players, trees)
  combine_engine_parts(over_row_chunks(xm, y, chunks, job))
}
