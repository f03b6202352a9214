# Brute force of the multinomial round game of softmax models, shared by the
# tests of their shares and of their interaction shares.

# The same softmax model with each boosting round's trees listed in reverse.
rounds_reversed <- function(m) {
  order <- unlist(lapply(split(seq_along(m$trees), m$tree_round), rev), use.names = FALSE)
  m$trees <- m$trees[order]
  m$tree_class <- m$tree_class[order]
  m$scale <- m$scale[order]
  m
}

# Per-row log-loss of codes y at margins z (n x K), written out plainly.
plain_softmax_loss <- function(y, z) -log(exp(z[cbind(seq_along(y), y + 1)]) / rowSums(exp(z)))

# Per-row shares of the round rule by enumeration of all subsets of the
# features: the margins start at E F, each round's trees are centred and
# added together in u(S) = loss(y, m + sum_t w_t (E[f_t | x_S] - E f_t) e_class(t)),
# and the margins then move by the round's centred outputs. players: the
# columns of each player (default: every feature its own). interactions:
# the rows' interaction matrices of the same games instead (n x p x p,
# enumerated_interactions() of helper-interactions.R).
brute_softmax_rounds <- function(model, x, y, players = NULL, interactions = FALSE) {
  xm <- mivra:::model_matrix(model, x)
  if (is.null(players)) players <- as.list(seq_len(ncol(xm)))
  p <- length(players)
  k <- model$n_classes
  out <- if (interactions) array(0, c(nrow(xm), p, p)) else matrix(0, nrow(xm), p)
  for (i in seq_len(nrow(xm))) {
    ef <- vapply(model$trees, brute_value, 0, xrow = xm[i, ], known = integer(0), rule = model$rule)
    m <- model$base_score
    for (t in seq_along(model$trees)) m[model$tree_class[t] + 1] <- m[model$tree_class[t] + 1] + model$scale[t] * ef[t]
    for (r in unique(model$tree_round)) {
      in_round <- which(model$tree_round == r)
      centred <- function(known) {
        d <- numeric(k)
        for (t in in_round) {
          c <- model$tree_class[t] + 1
          d[c] <- d[c] + model$scale[t] *
            (brute_value(model$trees[[t]], xm[i, ], known, model$rule) - ef[t])
        }
        d
      }
      u <- vapply(0:(2^p - 1), function(mask) {
        z <- m + centred(unlist(players[bitwAnd(mask, 2^(seq_len(p) - 1)) > 0]))
        plain_softmax_loss(y[i], matrix(z, 1))
      }, 0)
      if (interactions) {
        out[i, , ] <- out[i, , ] + enumerated_interactions(p, function(set) u[sum(2^(set - 1)) + 1])
      } else {
        out[i, ] <- out[i, ] + shapley_from_table(u, p)
      }
      m <- m + centred(seq_len(ncol(xm)))
    }
  }
  out
}
