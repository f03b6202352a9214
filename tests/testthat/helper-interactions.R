# Brute force of the interaction shares: the Shapley interaction index of
# each row's games, by enumeration of subsets from its definition.

# The interaction matrix of a game over players 1..k given as a function of
# a set of players (an increasing integer vector): half the Shapley
# interaction index
#   I_ab = sum_{S without a, b} |S|! (k - 2 - |S|)! / (k - 1)!
#          (v(S + a + b) - v(S + a) - v(S + b) + v(S))
# off the diagonal, and on it the Shapley value less the half interactions.
enumerated_interactions <- function(k, v) {
  out <- matrix(0, k, k)
  if (k == 0) return(out)
  phi <- enumerated_shapley(k, v)
  for (a in seq_len(k)) for (b in seq_len(k)) {
    if (a >= b) next
    others <- setdiff(seq_len(k), c(a, b))
    total <- 0
    for (mask in seq_len(2^length(others)) - 1) {
      S <- others[bitwAnd(mask, 2^(seq_along(others) - 1)) > 0]
      w <- factorial(length(S)) * factorial(k - 2 - length(S)) / factorial(k - 1)
      total <- total + w * (v(sort(c(S, a, b))) - v(sort(c(S, a))) - v(sort(c(S, b))) + v(S))
    }
    out[a, b] <- out[b, a] <- total / 2
  }
  diag(out) <- phi - (rowSums(out) - diag(out))
  out
}

# Per-row interaction matrices (n x p x p) of the tree games under the
# sequential or symmetric rule over trees, enumerated over all features:
# tree t's game u(S) = loss(y, o_t + w_t (v_t(S) - E f_t)), where o_t is
# the output the tree meets: sequential, E F plus the centred trees before
# t; symmetric, E F + (G - g_t) / 2 with G the sum of all centred trees g.
# loss: squared error, or the log-loss of a margin.
brute_interactions <- function(model, x, y, rule = "sequential", loss = function(y, z) (y - z)^2) {
  xm <- mivra:::model_matrix(model, x)
  p <- ncol(xm)
  out <- array(0, c(nrow(xm), p, p))
  value <- function(tree, xrow, set) brute_value(tree, xrow, set, model$rule)
  for (i in seq_len(nrow(xm))) {
    ef <- vapply(model$trees, value, 0, xrow = xm[i, ], set = integer(0))
    g <- model$scale * (vapply(model$trees, value, 0, xrow = xm[i, ], set = seq_len(p)) - ef)
    start <- model$base_score + sum(model$scale * ef)
    for (t in seq_along(model$trees)) {
      o <- if (rule == "symmetric") start + (sum(g) - g[t]) / 2 else start + sum(g[seq_len(t - 1)])
      u <- function(set) loss(y[i], o + model$scale[t] * (value(model$trees[[t]], xm[i, ], set) - ef[t]))
      out[i, , ] <- out[i, , ] + enumerated_interactions(p, u)
    }
  }
  out
}

# The same for the whole-model game: u(S) = loss(y, base + sum_t w_t v_t(S)).
brute_model_interactions <- function(model, x, y, loss = function(y, z) (y - z)^2) {
  xm <- mivra:::model_matrix(model, x)
  p <- ncol(xm)
  out <- array(0, c(nrow(xm), p, p))
  for (i in seq_len(nrow(xm))) {
    g <- function(set) {
      model$base_score + sum(vapply(seq_along(model$trees), function(t) {
        model$scale[t] * brute_value(model$trees[[t]], xm[i, ], set, model$rule)
      }, 0))
    }
    out[i, , ] <- enumerated_interactions(p, function(set) loss(y[i], g(set)))
  }
  out
}

# The per-row matrices as a result's shares: minus their sum over SST, and
# the standard errors as mivra_rsq() makes them.
brute_interaction_shares <- function(rows, y, sst = sum((y - mean(y))^2)) {
  n <- dim(rows)[1]
  total <- apply(rows, c(2, 3), sum)
  sumsq <- apply(rows^2, c(2, 3), sum)
  list(interactions = -total / sst,
       se = sqrt(pmax((sumsq - total^2 / n) / (n - 1), 0) * n) / sst)
}

# Checks a result's interaction shares against the brute force's rows
# (n x p x p): entries and standard errors, symmetry, rows summing to rsq.
expect_interactions_like <- function(r, rows, sst = r$SST, tol = 1e-10) {
  want <- brute_interaction_shares(rows, NULL, sst = sst)
  expect_equal(unname(r$interactions), want$interactions, tolerance = tol)
  expect_equal(unname(r$interactions_se), want$se, tolerance = tol)
  expect_true(isSymmetric(r$interactions))
  expect_equal(rowSums(r$interactions), r$rsq, tolerance = 1e-10)
  expect_identical(dimnames(r$interactions), list(names(r$rsq), names(r$rsq)))
}

# The same matrix from the game's table over the subsets of players 1..k
# (vals[S + 1], bit j - 1 of S for player j), vectorised over the subsets:
# for games too wide for enumerated_interactions().
table_interactions <- function(vals, k) {
  masks <- seq_along(vals) - 1
  has <- function(j) bitwAnd(masks, 2^(j - 1)) > 0
  size <- Reduce(`+`, lapply(seq_len(k), has), 0)
  weight <- function(s, d) factorial(s) * factorial(k - d - s) / factorial(k - d + 1)
  out <- matrix(0, k, k)
  phi <- numeric(k)
  for (a in seq_len(k)) {
    A <- 2^(a - 1)
    S <- masks[!has(a)]
    phi[a] <- sum(weight(size[S + 1], 1) * (vals[S + A + 1] - vals[S + 1]))
    for (b in seq_len(k)[-seq_len(a)]) {
      B <- 2^(b - 1)
      S <- masks[!has(a) & !has(b)]
      out[a, b] <- out[b, a] <- sum(weight(size[S + 1], 2) *
        (vals[S + A + B + 1] - vals[S + A + 1] - vals[S + B + 1] + vals[S + 1])) / 2
    }
  }
  diag(out) <- phi - rowSums(out)
  out
}

# brute_interactions() of the squared error by tables: each tree's game over
# the subsets of its own features (the others are dummies in it).
brute_interactions_by_tables <- function(model, x, y, rule = "sequential") {
  xm <- mivra:::model_matrix(model, x)
  p <- ncol(xm)
  out <- array(0, c(nrow(xm), p, p))
  own <- lapply(model$trees, function(t) sort(unique(t$feature[t$children_left >= 0])) + 1L)
  for (i in seq_len(nrow(xm))) {
    value <- function(t, set) brute_value(model$trees[[t]], xm[i, ], set, model$rule)
    ef <- vapply(seq_along(model$trees), value, 0, set = integer(0))
    g <- model$scale * (vapply(seq_along(model$trees), value, 0, set = seq_len(p)) - ef)
    start <- model$base_score + sum(model$scale * ef)
    for (t in seq_along(model$trees)) {
      f <- own[[t]]
      k <- length(f)
      if (k == 0) next
      v <- vapply(seq_len(2^k) - 1, function(m) value(t, f[bitwAnd(m, 2^(seq_len(k) - 1)) > 0]), 0)
      o <- if (rule == "symmetric") start + (sum(g) - g[t]) / 2 else start + sum(g[seq_len(t - 1)])
      out[i, f, f] <- out[i, f, f] + table_interactions((y[i] - o - model$scale[t] * (v - ef[t]))^2, k)
    }
  }
  out
}
