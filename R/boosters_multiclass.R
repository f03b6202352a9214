# Multiclass boosters: K margins, one per class, read either as one softmax
# model (xgboost multi:softprob and multi:softmax, LightGBM multiclass; link
# "softmax") or as K one-against-the-rest sigmoid models (LightGBM
# multiclassova; link "logit" with n_classes K). Their verbs judge the
# multinomial log-loss, or the sum of the K binary log-losses, of the class
# codes of `y`.

# "softmax", "one_vs_rest", or NULL for any other model.
multiclass_booster <- function(model) {
  if (model_outputs(model) < 2L) return(NULL)
  switch(model$link, softmax = "softmax", logit = "one_vs_rest", NULL)
}

# How the verbs read `y` for the warning of a classifier worse than the
# class frequencies.
booster_coding <- function(model, y) {
  labels <- class_labels(model)
  if (is.factor(y)) {
    return(sprintf("`y` is a factor whose levels %s were read as the classes %s in order",
                   paste0("\"", levels(y), "\"", collapse = ", "),
                   paste(labels[seq_len(nlevels(y))], collapse = ", ")))
  }
  if (is.character(y)) return(sprintf("`y` holds labels matched to the classes %s", paste(labels, collapse = ", ")))
  sprintf("`y` holds the class codes 0..%d, code k read as the model's k-th class (%s)",
          length(labels) - 1L, paste(labels, collapse = ", "))
}

# Per-row multinomial log-loss of codes y (0-based) at margins z (n x K):
# log sum_c exp(z_c) - z_y, about each row's largest margin.
multinomial_log_loss <- function(y, z) {
  n <- nrow(z)
  top <- z[cbind(seq_len(n), max.col(z, ties.method = "first"))]
  top + log(rowSums(exp(z - top))) - z[cbind(seq_len(n), y + 1L)]
}

# Log-loss of predicting the class frequencies of y: the denominator of the
# multinomial pseudo-R-squared.
null_multinomial_loss <- function(y, k) {
  counts <- tabulate(y + 1L, k)
  if (sum(counts > 0L) < 2L) {
    abort("`y` holds one class only: the pseudo-R-squared of a classifier is undefined.",
          class = "mivra_data_error")
  }
  seen <- counts[counts > 0L]
  -sum(seen * log(seen / length(y)))
}

# The sum over the classes of the binary log-loss of predicting each
# class's frequency (a class absent from y, or the only one, adds 0).
null_one_vs_rest_loss <- function(y, k) {
  if (length(unique(y)) < 2L) {
    abort("`y` holds one class only: the pseudo-R-squared of a classifier is undefined.",
          class = "mivra_data_error")
  }
  n <- length(y)
  p <- tabulate(y + 1L, k) / n
  q <- p[p > 0 & p < 1]
  -n * sum(q * log(q) + (1 - q) * log1p(-q))
}

# The binary model of class c (0-based) of a one-against-the-rest booster:
# its trees, its base score, the logit link.
one_vs_rest_class <- function(model, c) {
  out <- class_trees(model, c)
  out$classes <- NULL
  out
}

# The engine's work on a one-against-the-rest booster: each class's trees
# play the binary log-loss games on y == c from that class's expected
# margin, and the rows' shares add over the classes. The result reads as
# engine_rows()' (loss sums from the rows' summed shares, predictions n x K
# margins, kernels in the order of the model's trees).
one_vs_rest_rows <- function(model, xm, y, threads, players, chunks, trees, sampling, game) {
  k <- model_outputs(model)
  out <- NULL
  kernel <- integer(length(model$trees))
  prediction <- matrix(0, nrow(xm), k)
  for (c in seq_len(k) - 1L) {
    res <- engine_rows(one_vs_rest_class(model, c), xm, as.double(y == c), row_loss = TRUE,
                       threads = threads, players = players, chunks = chunks, trees = trees,
                       sampling = sampling, game = game)
    kernel[model$tree_class == c] <- res$kernel
    prediction[, c + 1L] <- res$prediction
    if (is.null(out)) {
      out <- list(row_loss = res$row_loss, mc_var = res$mc_var, pairs = res$pairs)
    } else {
      out$row_loss <- out$row_loss + res$row_loss
      out$mc_var <- out$mc_var + res$mc_var
      out$pairs <- max(out$pairs, res$pairs)
    }
  }
  out$loss_sum <- colSums(out$row_loss)
  out$loss_sumsq <- colSums(out$row_loss^2)
  out$prediction <- prediction
  out$kernel <- kernel
  out
}

# The kernels and costs of a one-against-the-rest booster's trees, from a
# dry run of each class's binary model (run(model, y)).
one_vs_rest_plan <- function(model, y, run) {
  kernel <- integer(length(model$trees))
  cost <- numeric(length(model$trees))
  for (c in seq_len(model_outputs(model)) - 1L) {
    res <- run(one_vs_rest_class(model, c), as.double(y == c))
    kernel[model$tree_class == c] <- res$kernel
    cost[model$tree_class == c] <- res$cost
  }
  list(kernel = kernel, cost = cost)
}

# The engine's rows of a multiclass booster with y: the softmax rounds'
# games in the engine, or the one-against-the-rest sum. With interactions,
# a one-against-the-rest booster goes to the engine whole (its classes'
# games in order, exact; each row's matrix summed over the classes before
# its square is taken for the standard errors).
booster_rows <- function(model, job, row_loss, threads, chunks, interactions = FALSE) {
  if (identical(multiclass_booster(model), "one_vs_rest") && !interactions) {
    return(one_vs_rest_rows(model, job$xm, job$y, threads, job$players, chunks, job$rule,
                            job$sampling, job$game))
  }
  engine_rows(model, job$xm, job$y, row_loss = row_loss, threads = threads, players = job$players,
              chunks = chunks, trees = job$rule, sampling = job$sampling, game = job$game,
              interactions = interactions)
}

# mivra_rsq() of a multiclass booster: McFadden's pseudo-R-squared of the
# multinomial log-loss (softmax), or of the sum of the K binary log-losses
# (one against the rest), against the class frequencies of y.
booster_rsq <- function(model, job, threads, chunks, interactions = FALSE) {
  kind <- multiclass_booster(model)
  k <- model_outputs(model)
  y <- job$y
  softmax <- identical(kind, "softmax")
  if (interactions && !softmax && job$rule == "symmetric") {
    abort(paste0("Interaction shares of a one-against-the-rest booster are built for its classes' ",
                 "log-loss games in order (trees = \"sequential\")."),
          class = "mivra_unsupported_error")
  }
  sst <- if (softmax) null_multinomial_loss(y, k) else null_one_vs_rest_loss(y, k)
  res <- booster_rows(model, job, FALSE, threads, chunks, interactions)
  z <- res$prediction
  model_loss <- if (softmax) sum(multinomial_log_loss(y, z)) else {
    sum(vapply(seq_len(k), function(c) sum(log_loss(as.double(y == c - 1L), z[, c])), 0))
  }
  out <- new_rsq_result(model, res$loss_sum, res$loss_sumsq, sst, length(y),
                        names = player_names(model, job$players), model_rsq = 1 - model_loss / sst,
                        trees = if (job$game == "model") "model" else job$rule, mc_var = res$mc_var)
  out$loss <- if (softmax) "multinomial log-loss" else "one-vs-rest log-loss"
  out$n_classes <- k
  out$class_names <- class_labels(model)
  if (out$model_rsq < 0) warn_worse_than_frequencies(out$model_rsq, TRUE, booster_coding(model, job$y_given))
  out$sampled_trees <- sum(sampled_trees(res$kernel))
  out$n_trees <- length(res$kernel)
  out$pairs <- if (out$sampled_trees > 0) res$pairs else 0L
  if (softmax) {
    # Every tree of a round takes the round's choice.
    rounds <- if (is.null(model$tree_round)) seq_along(model$trees) else model$tree_round
    out$n_rounds <- length(unique(rounds))
    out$sampled_rounds <- length(unique(rounds[sampled_trees(res$kernel)]))
  }
  if (interactions) out <- add_interaction_shares(out, res, sst, length(y))
  out
}

# The rules and games a softmax booster's rounds do not have: they are
# decomposed round by round in order, one game per round.
check_softmax_options <- function(model, trees, game) {
  if (!identical(multiclass_booster(model), "softmax")) return(invisible())
  if (!is.null(trees) && !identical(trees, "sequential")) {
    abort("`trees = \"", trees, "\"` is not available for a softmax model of ", model_outputs(model),
          " classes: its multinomial log-loss is decomposed round by round in the order of ",
          "boosting (trees = \"sequential\"), each round's trees one game.",
          class = "mivra_unsupported_error")
  }
  if (identical(game, "model")) {
    abort("`game = \"model\"` is not available for a softmax model of ", model_outputs(model),
          " classes: its multinomial log-loss is decomposed round by round (game = \"trees\").",
          class = "mivra_unsupported_error")
  }
  invisible()
}
