# Numerical reach of _mivra_T2_ol2d: the largest relative difference from
# _mivra_T2 (and from an independent elementary-symmetric oracle) on trees
# whose paths carry 4, 8, 12, 16 and 20 distinct features. Two shapes:
#   chain: one path of k splits on distinct features, a leaf beside every
#          split; every leaf pair carries at most k features (grid size k);
#   fork:  the root splits on one feature, each arm is a chain over its own
#          k - 1 features; a pair of leaves from both arms carries up to
#          2k - 1 features, while pairs within an arm carry few of them.
#   Rscript bench/general_t2_ol2d_reach.R build/dev/lib
args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 0) .libPaths(c(args[[1]], .libPaths()))
library(mivra)

# Tree list from per-node vectors built in pre-order.
chain_nodes <- function(feats, env) {
  # Appends a chain splitting on feats in order; returns its root index.
  add <- function(f) {
    v <- length(env$cl)
    env$cl <- c(env$cl, -1L); env$cr <- c(env$cr, -1L); env$fe <- c(env$fe, f)
    env$th <- c(env$th, if (f >= 0) rnorm(1) else 0)
    env$sw <- c(env$sw, runif(1, 0.3, 1.8)); env$pr <- c(env$pr, rnorm(1))
    v
  }
  root <- add(feats[1]); at <- root
  for (i in seq_along(feats)) {
    leaf <- add(-2L)
    nxt <- if (i < length(feats)) add(feats[i + 1]) else add(-2L)
    env$cl[at + 1] <- leaf; env$cr[at + 1] <- nxt
    at <- nxt
  }
  root
}

as_tree <- function(env, depth) {
  nc <- length(env$cl)
  list(children_left = env$cl, children_right = env$cr, feature = env$fe,
       feature_uniq = sort(unique(env$fe[env$fe >= 0])), threshold = env$th,
       sample_weight = env$sw, init_prediction = env$pr,
       default_left = rep(FALSE, nc), xgboost_split = FALSE,
       max_depth = as.integer(depth), node_count = as.integer(nc))
}

chain_tree <- function(k) {
  env <- new.env(); env$cl <- env$cr <- env$fe <- integer(0)
  env$th <- env$sw <- env$pr <- numeric(0)
  chain_nodes(0:(k - 1), env)
  as_tree(env, k)
}

fork_tree <- function(k) {
  env <- new.env(); env$cl <- env$cr <- env$fe <- integer(0)
  env$th <- env$sw <- env$pr <- numeric(0)
  env$cl <- -1L; env$cr <- -1L; env$fe <- 0L; env$th <- 0; env$sw <- 1; env$pr <- 0
  l <- chain_nodes(1:(k - 1), env)
  r <- chain_nodes(k:(2 * k - 2), env)
  env$cl[1] <- l; env$cr[1] <- r
  as_tree(env, k)
}

# Independent oracle: per ordered leaf pair, the Shapley value of g in the
# product game is (a_g - 1) * sum_k s_d(k) e_k(other factors), with the
# elementary symmetric sums e_k of positive factors formed by a stable DP.
pair_oracle <- function(x, tree) {
  nc <- tree$node_count
  parent <- rep(NA_integer_, nc)
  for (v in which(tree$children_left >= 0) - 1L) {
    parent[tree$children_left[v + 1] + 1] <- v; parent[tree$children_right[v + 1] + 1] <- v
  }
  leaves <- which(tree$children_left == -1) - 1L
  out <- matrix(0, nrow(x), ncol(x))
  for (i in seq_len(nrow(x))) {
    fac <- lapply(leaves, function(l) {
      w <- numeric(0); at <- l
      while (!is.na(parent[at + 1])) {
        u <- parent[at + 1]; f <- as.character(tree$feature[u + 1])
        left <- tree$threshold[u + 1] >= x[i, tree$feature[u + 1] + 1]
        follows <- left == (tree$children_left[u + 1] == at)
        w[f] <- (if (is.na(w[f])) 1 else w[f]) * tree$sample_weight[at + 1] * follows
        at <- u
      }
      w
    })
    vals <- tree$init_prediction[leaves + 1]
    for (a in seq_along(leaves)) for (b in seq_along(leaves)) {
      feats <- union(names(fac[[a]]), names(fac[[b]]))
      get <- function(w, f) if (is.na(w[f])) 1 else w[[f]]
      av <- vapply(feats, function(f) get(fac[[a]], f) * get(fac[[b]], f), 1)
      d <- length(av)
      for (g in seq_len(d)) {
        e <- c(1, rep(0, d - 1))
        for (h in av[-g]) e <- e + c(0, h * e[-d])
        s <- 1 / (d * choose(d - 1, 0:(d - 1)))
        col <- as.integer(feats[g]) + 1
        out[i, col] <- out[i, col] + (av[g] - 1) * sum(s * e) * vals[a] * vals[b]
      }
    }
  }
  out
}

# Largest deviation relative to each row's largest absolute reference value.
rel <- function(got, want) max(abs(got - want) / pmax(apply(abs(want), 1, max), 1e-300))

set.seed(2026)
cat(sprintf("%-6s %3s %4s %12s %12s %12s\n", "shape", "k", "grid", "ol2d vs T2", "ol2d vs DP", "T2 vs DP"))
for (shape in c("chain", "fork")) {
  for (k in c(4L, 8L, 12L, 16L, 20L)) {
    worst <- c(0, 0, 0)
    for (rep in 1:3) {
      tree <- if (shape == "chain") chain_tree(k) else fork_tree(k)
      p <- max(tree$feature) + 1L
      x <- matrix(rnorm(6 * p), 6, p)
      tabs <- mivra_tables(p)
      a <- .Call("_mivra_T2_ol2d", x, tree, tabs$V, tabs$Z, FALSE, PACKAGE = "mivra")
      b <- .Call("_mivra_T2", x, tree, tabs$V, tabs$Z, FALSE, PACKAGE = "mivra")
      o <- pair_oracle(x, tree)
      worst <- pmax(worst, c(rel(a, b), rel(a, o), rel(b, o)))
    }
    grid <- if (shape == "chain") k else 2L * k - 1L
    cat(sprintf("%-6s %3d %4d %12.2e %12.2e %12.2e\n", shape, k, grid, worst[1], worst[2], worst[3]))
  }
}
