# Oracles of the log-loss shares of binary classifiers (logit link).

# Log-loss of 0/1 outcomes at margin z, written out plainly.
plain_log_loss <- function(y, z) -(y * log(plogis(z)) + (1 - y) * log(plogis(-z)))

# Per-row shares of the log-loss by enumeration: every centred tree's game
# u(S) = loss(y, m + w (E[f | x_S] - E f)) on top of the running margin m,
# from the model's expected margin (replay = TRUE: the trees as they are,
# u(S) = loss(y, m + w E[f | x_S]), from the base score), its Shapley values
# by the subset formula; also each row's change in log-loss over the trees.
# players: the columns of each player (default: every feature its own).
brute_log_loss <- function(model, x, y, players = as.list(seq_len(ncol(x))), replay = FALSE) {
  xm <- mivra:::model_matrix(model, x)
  p <- ncol(xm)
  player_of <- integer(p)
  for (g in seq_along(players)) player_of[players[[g]]] <- g
  loss <- matrix(0, nrow(xm), length(players))
  change <- numeric(nrow(xm))
  for (i in seq_len(nrow(xm))) {
    ef <- vapply(model$trees, brute_value, 0, xrow = xm[i, ], known = integer(0), rule = model$rule)
    if (replay) ef[] <- 0
    m <- model$base_score + sum(model$scale * ef)
    for (t in seq_along(model$trees)) {
      tree <- model$trees[[t]]
      w <- model$scale[t]
      feats <- sort(unique(player_of[tree$feature[tree$children_left >= 0] + 1L]))
      k <- length(feats)
      u <- vapply(0:(2^k - 1), function(mask) {
        known <- unlist(players[feats[bitwAnd(mask, 2^(seq_len(k) - 1)) > 0]])
        plain_log_loss(y[i], m + w * (brute_value(tree, xm[i, ], known, model$rule) - ef[t]))
      }, 0)
      loss[i, feats] <- loss[i, feats] + shapley_from_table(u, k)
      f <- brute_value(tree, xm[i, ], seq_len(p), model$rule)
      change[i] <- change[i] + u[length(u)] - u[1]
      m <- m + w * (f - ef[t])
    }
  }
  list(loss = loss, change = change)
}

random_logit_model <- function(trees, p, leaves, rule, zero_cover) {
  tr <- lapply(seq_len(trees), function(i) random_engine_tree(p, leaves, zero_cover))
  general_trees_model(tr, p, base_score = -0.4, scale = runif(trees, 0.5, 1.5), rule = rule,
                      link = "logit")
}

# Every order of 1..n, as a list of integer vectors.
all_orders <- function(n) {
  if (n <= 1) return(list(seq_len(n)))
  unlist(lapply(all_orders(n - 1), function(o) lapply(0:(n - 1), function(k) append(o, n, after = k))),
         recursive = FALSE)
}

# Per-row shares of a logit model under the symmetric rule over trees, by
# enumeration: for every order of the trees, each tree's game at the
# running centred margin (from the model's expected margin), u(S) =
# loss(y, m + w (E[f | x_S] - E f)), its Shapley values by the subset
# formula; the mean over the orders.
brute_symmetric_logit <- function(model, x, y) {
  xm <- mivra:::model_matrix(model, x)
  n_trees <- length(model$trees)
  orders <- all_orders(n_trees)
  out <- matrix(0, nrow(xm), ncol(xm))
  for (i in seq_len(nrow(xm))) {
    feats <- tables <- vector("list", n_trees)
    centred <- numeric(n_trees)
    expected <- model$base_score
    for (t in seq_len(n_trees)) {
      tree <- model$trees[[t]]
      w <- model$scale[t]
      feats[[t]] <- sort(unique(tree$feature[tree$children_left >= 0] + 1L))
      k <- length(feats[[t]])
      e <- brute_value(tree, xm[i, ], integer(0), model$rule)
      tables[[t]] <- w * (vapply(0:(2^k - 1), function(mask) {
        brute_value(tree, xm[i, ], feats[[t]][bitwAnd(mask, 2^(seq_len(k) - 1)) > 0], model$rule)
      }, 0) - e)
      centred[t] <- tables[[t]][2^k]
      expected <- expected + w * e
    }
    for (o in orders) {
      m <- expected
      for (t in o) {
        f <- feats[[t]]
        if (length(f)) {
          out[i, f] <- out[i, f] +
            shapley_from_table(plain_log_loss(y[i], m + tables[[t]]), length(f)) / length(orders)
        }
        m <- m + centred[t]
      }
    }
  }
  out
}

# The mean over seeds of a sampled result (a matrix) and its standard error.
seed_spread <- function(seeds, run) {
  draws <- simplify2array(lapply(seeds, function(s) unname(unclass(run(s)))))
  list(mean = apply(draws, 1:2, mean), se = apply(draws, 1:2, stats::sd) / sqrt(length(seeds)))
}

# The mean over seeds is within 4 of its standard errors of the exact
# values, entry by entry, and the draws do vary.
expect_unbiased <- function(spread, exact, info = NULL) {
  expect_gt(max(spread$se), 1e-6)
  expect_true(all(abs(spread$mean - exact) <= 4 * spread$se + 1e-10), info = info)
}
