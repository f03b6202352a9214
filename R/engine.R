# The native ensemble engine for general and symmetric trees: one call does a
# whole model, reading x in place, in blocks of rows, on several threads.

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
    abort("`threads` must be one whole number of at least 1.", class = "mivra_argument_error")
  }
  as.integer(threads)
}

# Runs the engine on a model. xm: the model's feature matrix (double, columns
# in the model's order); y: the response or NULL for TreeSHAP values only;
# players: NULL or feature_players()' grouping. Symmetric trees go as they
# are, read under their own rule: values and borders rounded to float, "left
# when float(x) <= float(border)", missing values right for the features of
# `nan_right` and left for the others.
engine_run <- function(model, xm, y = NULL, row_loss = FALSE, shap = FALSE, threads = NULL,
                       block_rows = 4096L, kernel = "auto", isa = "auto", memory_budget = 2^30,
                       players = NULL, progress = TRUE, trees = "sequential", method = "exact",
                       pairs = 1L, seed = 1, first_row = 0, total_rows = nrow(xm),
                       dry_run = FALSE, game = "trees", keep_exact = FALSE, resample = NULL,
                       interactions = FALSE) {
  if (!is.double(xm)) storage.mode(xm) <- "double"
  options <- list(squared = !is.null(y), row_loss = row_loss, shap = shap, trees = trees,
                  method = method, pairs = as.integer(pairs), seed = as.double(seed),
                  first_row = as.double(first_row), total_rows = as.double(total_rows),
                  dry_run = dry_run, keep_exact = keep_exact, resample = resample$kernel,
                  exact_start = resample$exact,
                  model_game = identical(game, "model"),
                  logit = !is.null(y) && identical(model$link, "logit"),
                  multinomial = !is.null(y) && identical(model$link, "softmax"),
                  interactions = isTRUE(interactions),
                  threads = check_threads(threads), block_rows = as.integer(block_rows),
                  kernel = kernel, isa = isa, memory_budget = as.double(memory_budget))
  symmetric <- identical(model$kind, "symmetric")
  k <- model_outputs(model)
  native_model <- list(trees = model$trees, scale = model$scale, base_score = model$base_score[1L],
                       n_classes = k, tree_class = if (k > 1L) as.integer(model$tree_class),
                       class_base = if (k > 1L) as.double(model$base_score),
                       tree_round = if (!is.null(model$tree_round)) as.integer(model$tree_round),
                       rule = if (symmetric) "float_le" else model$rule,
                       n_features = model$n_features, player = players$player,
                       n_players = players$n_players,
                       kind = if (symmetric) "symmetric" else "general",
                       nan_right = if (symmetric) as.logical(model$nan_right))
  env <- environment()
  bar <- NULL
  # done and total: estimated nanoseconds of work on one thread; the bar
  # names the estimated time of the whole call.
  show <- function(done, total) {
    # A model without trees has no work to show (cli closes a bar of total 0
    # as soon as it is made).
    if (!(total > 0)) return(invisible())
    if (is.null(bar)) {
      what <- if (is.null(y) && !shap) "Predicting" else "Decomposing"
      name <- sprintf("%s (about %s)", what, format_seconds(total / 1e9 / options$threads))
      bar <<- cli::cli_progress_bar(name, total = total, .envir = env)
    }
    cli::cli_progress_update(id = bar, set = done, .envir = env)
  }
  native_call(.Call(`_mivra_ensemble_decompose`, xm, seq_len(model$n_features) - 1L,
                    if (is.null(y)) NULL else as.double(y), native_model, options,
                    if (progress) show))
}

# What the engine tells R of itself, read once: sum_unit_rows (the rows of
# its unit of summed rows, at whose multiples chunks start) and kernels (the
# names of its kernel codes, code 0 first).
engine_constants <- local({
  known <- NULL
  function() {
    if (is.null(known)) known <<- .Call(`_mivra_engine_constants`)
    known
  }
})

# Names of the engine's kernel codes.
kernel_names <- function(codes) engine_constants()$kernels[codes + 1L]

# Which of the trees (kernel codes of an engine result) were sampled.
sampled_trees <- function(codes) kernel_names(codes) == "sampled"

# Element `name` of an engine result, moved out of the list so that the
# caller names and decorates it without a copy; res is not read afterwards.
take_result <- function(res, name) .Call(`_mivra_take_result`, res, name)

# The engine's work on rows, as a function of the rows alone, for
# over_row_chunks(); its environment holds only what a worker needs.
# keep_exact: a pilot that keeps its exact part; kernels: the pilot's, for a
# second run that recomputes only its sampled trees from the exact part
# (the rows' own, passed with them).
engine_job <- function(model, row_loss = FALSE, shap = FALSE, threads = NULL, players = NULL,
                       trees = "sequential", sampling = default_sampling(), game = "trees",
                       keep_exact = FALSE, kernels = NULL, interactions = FALSE) {
  force(model); force(row_loss); force(shap); force(threads); force(players); force(trees)
  force(sampling); force(game); force(keep_exact); force(kernels); force(interactions)
  function(x, y, progress, first_row, total_rows, exact = NULL) {
    engine_run(model, x, y, row_loss = row_loss, shap = shap, threads = threads,
               players = players, progress = progress, trees = trees, method = sampling$method,
               pairs = sampling$pairs, seed = sampling$seed, first_row = first_row,
               total_rows = total_rows, game = game, keep_exact = keep_exact,
               resample = if (!is.null(kernels)) list(kernel = kernels, exact = exact),
               interactions = interactions)
  }
}

# The game whose Shapley values are the shares: "trees" (each tree's own
# game, combined by the rule over trees) or "model" (the same players known
# in every tree at once).
check_game <- function(game) {
  if (!is.character(game) || length(game) != 1L || !game %in% c("trees", "model")) {
    abort("`game` must be \"trees\" or \"model\".", class = "mivra_argument_error")
  }
  game
}

# How the squares of deep trees are computed: exactly, or sampled with
# `pairs` antithetic pairs of permutations per row and tree, keyed by `seed`.
default_sampling <- function() list(method = "exact", pairs = 1L, seed = 1)

# Checks the sampling options of a verb; pairs NULL: chosen by a pilot run.
check_sampling <- function(method, pairs, seed) {
  if (!is.character(method) || length(method) != 1L || !method %in% c("auto", "exact", "sampled")) {
    abort("`method` must be \"auto\", \"exact\" or \"sampled\".", class = "mivra_argument_error")
  }
  if (!is.null(pairs) && (!is.numeric(pairs) || length(pairs) != 1L || is.na(pairs) ||
                          pairs < 1 || pairs > 1e6 || pairs != round(pairs))) {
    abort("`pairs` must be one whole number between 1 and 1e6.", class = "mivra_argument_error")
  }
  if (!is.numeric(seed) || length(seed) != 1L || is.na(seed) || seed < 0 || seed > 2^53 ||
      seed != round(seed)) {
    abort("`seed` must be one whole number between 0 and 2^53.", class = "mivra_argument_error")
  }
  list(method = method, pairs = if (is.null(pairs)) NULL else as.integer(pairs),
       seed = as.double(seed))
}

# Runs the engine over the rows of xm, in chunks over the future plan's
# workers when there are several.
engine_rows <- function(model, xm, y = NULL, row_loss = FALSE, shap = FALSE, threads = NULL,
                        players = NULL, chunks = NULL, trees = "sequential",
                        sampling = default_sampling(), game = "trees", interactions = FALSE) {
  if (!is.double(xm)) storage.mode(xm) <- "double"
  if (!is.null(threads)) threads <- check_threads(threads)
  run <- function(sampling, keep_exact = FALSE, resample = NULL) {
    job <- engine_job(model, row_loss, shap, threads, players, trees, sampling, game,
                      keep_exact, resample$kernel, interactions)
    combine_engine_parts(over_row_chunks(xm, y, chunks, job, resample$exact))
  }
  if (is.null(y) || !is.null(sampling$pairs)) return(run(sampling))
  # A pilot with one pair per row and sampled tree; where its Monte Carlo
  # error exceeds a tenth of the rows' own standard error, the run is made
  # again with enough pairs (the error falls as one over their square root).
  # The pilot keeps each row's shares from the trees it did not sample, so
  # that the second run recomputes only the sampled trees, where that part
  # (rows x players) fits in exact_part_bytes; else it recomputes every tree.
  players_n <- if (is.null(players)) model$n_features else players$n_players
  keep <- as.double(nrow(xm)) * players_n * 8 <= exact_part_bytes
  res <- run(utils::modifyList(sampling, list(pairs = 1L)), keep_exact = keep)
  exact <- if (!is.null(res$exact_part)) take_result(res, "exact_part")
  pairs <- pairs_needed(res, nrow(xm))
  # The result says how many pairs it used ("pairs"); it is not modified
  # here, so that its large matrices stay unshared (take_result()).
  if (pairs > 1L) {
    resample <- if (!is.null(exact)) list(kernel = res$kernel, exact = exact)
    res <- run(utils::modifyList(sampling, list(pairs = pairs)), resample = resample)
  }
  res
}

# The most memory (bytes) that interactions may take: the option
# `mivra.interactions_memory`, 2e9 bytes by default.
interactions_memory_limit <- function() {
  limit <- getOption("mivra.interactions_memory", 2e9)
  if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || !(limit > 0)) {
    abort("The option `mivra.interactions_memory` must be one positive number (bytes).",
          class = "mivra_argument_error")
  }
  as.double(limit)
}

# Refuses, before any work, interaction shares whose per-row matrices of a
# block (block_rows x players^2 doubles), sums per unit of rows (two of
# units x players^2 doubles) and the pair sums that streamed pair programs
# keep for every group of a block between their stretches (at most three of
# block_rows x players^2 doubles) exceed interactions_memory_limit().
check_interactions_memory <- function(n, players, block_rows = 4096L) {
  sum_unit_rows <- engine_constants()$sum_unit_rows
  cells <- as.double(players)^2
  bytes <- 8 * cells * (4 * min(as.double(n), block_rows) + 2 * ceiling(n / sum_unit_rows) + 2)
  limit <- interactions_memory_limit()
  if (bytes > limit) {
    abort(sprintf(paste("Interaction shares of %d players over %d rows need about %s of memory,",
                        "beyond the limit of %s (option `mivra.interactions_memory`). Use fewer",
                        "rows, or `groups` to fewer players, or raise the option."),
                  as.integer(players), as.integer(n), format_bytes(bytes), format_bytes(limit)),
          class = "mivra_resource_error")
  }
  invisible(bytes)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB")
  k <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1000))))
  sprintf("%.3g %s", bytes / 1000^k, units[k + 1])
}

# The most memory the exact part of a pilot may take (rows x players
# doubles); beyond it the second run recomputes every tree.
exact_part_bytes <- 2^30

# Pairs per row and sampled tree that bring the Monte Carlo standard error
# of every share to at most a tenth of its standard error over rows.
pairs_needed <- function(res, n) {
  if (!any(sampled_trees(res$kernel)) || n < 2L) return(1L)
  row_var <- pmax((res$loss_sumsq - res$loss_sum^2 / n) / (n - 1) * n, 0)
  ratio <- res$mc_var / pmax(row_var * 0.01, .Machine$double.xmin)
  as.integer(min(max_pairs, max(1, ceiling(max(ratio) * 1.5))))
}

max_pairs <- 64L
