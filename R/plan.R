#' The plan of a decomposition, before it runs
#'
#' Says how [mivra_rsq()] (with `y`) or [mivra_shap()] (without) would
#' compute each tree of a model on these rows, and how long the cost model
#' expects that to take, without doing the work. Deep trees over many
#' features can make exact squares very costly; the plan shows which trees
#' `method = "auto"` would sample, and what `method = "exact"` would cost.
#'
#' @inheritParams mivra_rsq
#' @param y Numeric response (for the plan of [mivra_rsq()] and
#'   [mivra_loss()]), or `NULL` for the plan of [mivra_shap()].
#' @param ... For a fitted model, its adapter's options, as for [mivra_rsq()].
#' @param groups,threads,by_position,trees,method,seed As for [mivra_rsq()].
#' @param class For a model of K classes, the class whose trees are planned
#'   (see [as_mivra_model()]); for a fit, its adapter's `class`. Default: the
#'   model as it is.
#' @param pairs Antithetic pairs of permutations per row and sampled tree,
#'   as for [mivra_rsq()]; default 1, the count of its pilot run.
#' @param interactions `TRUE` plans the call with `interactions = TRUE`: the
#'   interaction shares of [mivra_rsq()] (with `y`) or the SHAP interaction
#'   values of [mivra_shap()] (without), every tree exact, at the cost of its
#'   route (subset tables or programs); refused where the call would be
#'   (sampled trees, the memory bound). Default `FALSE`.
#' @return A data frame of class `mivra_plan` with one row per tree: `tree`,
#'   `nodes`, `kernel` (`"leaf"`: a single leaf; `"paths"`: TreeSHAP only;
#'   `"pairs"` or `"subsets"`: exact squares from the pair program or the
#'   subset tables; `"streamed pairs"`: the pair program written for every
#'   block of rows; `"sampled"`: sampled squares; `"symmetric"`: the
#'   per-leaf terms of a symmetric tree; for a binary classifier
#'   `"subsets"` and `"sampled"` are its log-loss games, exact or sampled,
#'   and under the symmetric rule every tree is `"sampled"`, its value being
#'   sampled over orders of the trees; for a softmax booster every tree of a
#'   boosting round shows the round's choice, `"subsets"` or `"sampled"`,
#'   with its share of the round's cost) and `seconds`, the
#'   estimated seconds of that tree on these rows. Its attribute `seconds`
#'   is the estimated time of the call on `threads` threads (an estimate
#'   from counts of the work, typically within a factor of two).
#' @examples
#' model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
#' data <- read.csv(system.file("extdata", "diabetes_sample.csv", package = "mivra"))
#' x <- as.matrix(data[, setdiff(names(data), "y")])
#' plan <- mivra_plan(model, x, data$y, threads = 1)
#' plan
#' table(plan$kernel)
#' @export
mivra_plan <- function(model, x, y = NULL, ..., groups = NULL, threads = NULL,
                       by_position = FALSE, trees = NULL, method = "auto", pairs = 1L,
                       seed = 1, class = NULL, interactions = FALSE) {
  if (inherits(model, "mivra_model")) {
    check_dots_empty(..., .options = paste("The options are `groups`, `threads`, `by_position`,",
                                           "`trees`, `method`, `pairs`, `seed`, `class` and",
                                           "`interactions`."))
  }
  check_flag(interactions, "interactions")
  model <- if (is.null(class)) as_mivra_model(model, ...) else as_mivra_model(model, ..., class = class)
  if (!is.null(y)) refuse_softmax_shares(model, "mivra_plan")
  job <- loss_job(model, x, y, groups, by_position, trees, method, pairs, seed)
  xm <- job$xm
  y <- job$y
  threads <- check_threads(threads)
  if (interactions) {
    players <- length(player_names(model, job$players))
    if (is.null(y)) {
      check_shap_interactions_memory(nrow(xm), players, model_outputs(model))
    } else {
      check_interactions_memory(nrow(xm), players)
    }
  }
  plan_run <- function(model, y) {
    engine_run(model, xm, y, threads = threads, players = job$players, progress = FALSE,
               trees = job$rule, method = job$sampling$method,
               pairs = job$sampling$pairs %||% 1L, seed = job$sampling$seed, dry_run = TRUE,
               shap = interactions && is.null(y), interactions = interactions)
  }
  res <- if (!is.null(y) && identical(multiclass_booster(model), "one_vs_rest")) {
    # Each class's trees play their own binary games.
    one_vs_rest_plan(model, y, plan_run)
  } else plan_run(model, y)
  seconds <- res$cost * nrow(xm) / 1e9 / threads
  out <- data.frame(tree = seq_along(res$kernel),
                    nodes = vapply(model$trees, function(t) length(t$children_left), 1L),
                    kernel = kernel_names(res$kernel), seconds = seconds,
                    stringsAsFactors = FALSE)
  structure(out, class = c("mivra_plan", "data.frame"), seconds = sum(seconds),
            rows = nrow(xm), threads = threads,
            what = paste0(if (is.null(y)) "TreeSHAP" else "R-squared",
                          if (interactions) " interactions"))
}

#' @export
print.mivra_plan <- function(x, ...) {
  counts <- table(factor(x$kernel, unique(x$kernel)))
  cat(sprintf("Plan of %s on %d rows, %d threads: about %s\n", attr(x, "what"), attr(x, "rows"),
              attr(x, "threads"), format_seconds(attr(x, "seconds"))))
  cat(sprintf("  %d tree(s): %s\n", nrow(x),
              paste(sprintf("%s %d", names(counts), as.integer(counts)), collapse = ", ")))
  slow <- utils::head(x[order(-x$seconds), , drop = FALSE], 5L)
  cat("  Costliest trees:\n")
  print(as.data.frame(slow), row.names = FALSE)
  invisible(x)
}

# Seconds for people: "0.4 s", "12 s", "3.2 min", "1.5 h".
format_seconds <- function(s) {
  if (!is.finite(s)) return("an unknown time")
  if (s < 10) return(sprintf("%.1f s", s))
  if (s < 120) return(sprintf("%.0f s", s))
  if (s < 7200) return(sprintf("%.1f min", s / 60))
  sprintf("%.1f h", s / 3600)
}
