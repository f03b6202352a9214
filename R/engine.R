# The native ensemble engine for general trees: one call does a whole model,
# reading x in place, in blocks of rows, on several threads.

# Default thread count: every core R can see.
default_threads <- function() {
  n <- parallel::detectCores()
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
# TreeSHAP values only.
engine_run <- function(model, xm, y = NULL, row_loss = FALSE, shap = FALSE, threads = NULL,
                       block_rows = 4096L, kernel = "auto", isa = "auto", memory_budget = 2^30) {
  if (!is.double(xm)) storage.mode(xm) <- "double"
  options <- list(squared = !is.null(y), row_loss = row_loss, shap = shap,
                  threads = check_threads(threads), block_rows = as.integer(block_rows),
                  kernel = kernel, isa = isa, memory_budget = as.double(memory_budget))
  native_model <- list(trees = model$trees, scale = model$scale, base_score = model$base_score,
                       rule = model$rule, n_features = model$n_features)
  env <- environment()
  bar <- NULL
  progress <- function(done, total) {
    if (is.null(bar)) {
      bar <<- cli::cli_progress_bar("Decomposing", total = total, .envir = env)
    }
    cli::cli_progress_update(id = bar, set = done, .envir = env)
  }
  .Call(`_mivra_ensemble_decompose`, xm, seq_len(model$n_features) - 1L,
        if (is.null(y)) NULL else as.double(y), native_model, options, progress)
}
