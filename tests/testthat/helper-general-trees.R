# Random general trees and a brute-force oracle for the squared-prediction
# game, written from the definitions alone.

# Rounds doubles to single precision and back.
to_single <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4,
                                 n = length(x))

# Does the sample go left at node v (0-based)?
oracle_goes_left <- function(tree, v, xrow) {
  s <- xrow[tree$feature[v + 1] + 1]
  dl <- if (is.null(tree$default_left)) FALSE else isTRUE(as.logical(tree$default_left[v + 1]))
  if (is.na(s)) return(dl)
  t <- tree$threshold[v + 1]
  if (isTRUE(as.logical(tree$xgboost_split))) to_single(t) > to_single(s) else t >= s
}

# Root-to-leaf node sequences (0-based) of the leaves (children_left == -1),
# in increasing leaf order.
oracle_paths <- function(tree) {
  nc <- tree$node_count
  parent <- rep(NA_integer_, nc)
  for (v in seq_len(nc) - 1L) {
    if (tree$children_left[v + 1] >= 0) {
      parent[tree$children_left[v + 1] + 1] <- v
      parent[tree$children_right[v + 1] + 1] <- v
    }
  }
  leaves <- which(tree$children_left[seq_len(nc)] == -1) - 1L
  lapply(leaves, function(l) {
    path <- l
    while (!is.na(parent[path[1] + 1])) path <- c(parent[path[1] + 1], path)
    path
  })
}

# W(l, j) for the features of feature_uniq: the product over the splits on j
# along the path of sample_weight[child] * [the sample goes to that child].
oracle_weights <- function(tree, xrow, paths) {
  fu <- tree$feature_uniq
  W <- matrix(1, length(paths), length(fu))
  for (l in seq_along(paths)) {
    path <- paths[[l]]
    for (s in seq_len(length(path) - 1)) {
      u <- path[s]; child <- path[s + 1]
      col <- match(tree$feature[u + 1], fu)
      if (is.na(col)) next
      to_left <- child == tree$children_left[u + 1]
      follows <- oracle_goes_left(tree, u, xrow) == to_left
      W[l, col] <- W[l, col] * tree$sample_weight[child + 1] * follows
    }
  }
  W
}

# G(T) = (sum_l v_l prod_{j in T} W(l, j))^2 for every subset T (bit mask).
oracle_games <- function(W, vals) {
  k <- ncol(W)
  vapply(0:(2^k - 1), function(mask) {
    inT <- bitwAnd(mask, 2^(seq_len(k) - 1)) > 0
    sum(vals * apply(W[, inT, drop = FALSE], 1, prod))^2
  }, numeric(1))
}

# Shapley values of the features of feature_uniq, in the columns of x.
oracle_t2 <- function(x, tree) {
  paths <- oracle_paths(tree)
  vals <- tree$init_prediction[vapply(paths, function(p) p[length(p)], 1L) + 1]
  fu <- tree$feature_uniq
  k <- length(fu)
  out <- matrix(0, nrow(x), ncol(x))
  games <- vector("list", nrow(x))
  for (i in seq_len(nrow(x))) {
    G <- oracle_games(oracle_weights(tree, x[i, ], paths), vals)
    games[[i]] <- G
    for (g in seq_len(k)) {
      bit <- 2^(g - 1)
      phi <- 0
      for (mask in 0:(2^k - 1)) {
        if (bitwAnd(mask, bit) > 0) next
        size <- sum(bitwAnd(mask, 2^(seq_len(k) - 1)) > 0)
        phi <- phi + factorial(size) * factorial(k - size - 1) / factorial(k) *
          (G[mask + bit + 1] - G[mask + 1])
      }
      out[i, fu[g] + 1] <- phi
    }
  }
  attr(out, "games") <- games
  out
}

# A random tree over features 0..p-1 with thresholds on a small grid, splits
# on a feature repeated along paths, unbalanced leaves and shuffled node
# numbers. Returns the R list of the tree.
random_general_tree <- function(depth, p, grid, xgboost_split = FALSE, extra_uniq = TRUE,
                        features = seq_len(p) - 1L) {
  cl <- integer(0); cr <- integer(0); fe <- integer(0); th <- numeric(0)
  sw <- numeric(0); pred <- numeric(0); dl <- logical(0)
  grow <- function(d) {
    v <- length(cl) + 1L
    cl[v] <<- -1L; cr[v] <<- -1L; fe[v] <<- -2L; th[v] <<- -2
    sw[v] <<- runif(1, 0.3, 1.8); pred[v] <<- rnorm(1); dl[v] <<- runif(1) < 0.5
    if (d < depth && (d < 2 || runif(1) < 0.8)) {
      fe[v] <<- sample(features, 1)
      th[v] <<- sample(grid, 1)
      l <- grow(d + 1)
      r <- grow(d + 1)
      cl[v] <<- l - 1L; cr[v] <<- r - 1L
    }
    v
  }
  grow(0)
  nc <- length(cl)
  # Renumber every node but the root at random.
  perm <- c(1L, 1L + sample.int(nc - 1L))
  new_id <- integer(nc); new_id[perm] <- seq_len(nc) - 1L
  remap <- function(ch) { ch[ch >= 0] <- new_id[ch[ch >= 0] + 1]; ch }
  cl <- remap(cl); cr <- remap(cr)
  ord <- order(new_id)
  used <- unique(fe[fe >= 0])
  fu <- if (extra_uniq) c(used, setdiff(seq_len(p) - 1L, used)[1]) else used
  fu <- fu[!is.na(fu)]
  list(children_left = cl[ord], children_right = cr[ord], feature = fe[ord],
       feature_uniq = as.integer(sample(fu)), threshold = th[ord], sample_weight = sw[ord],
       init_prediction = pred[ord], default_left = dl[ord], xgboost_split = xgboost_split,
       max_depth = as.integer(depth), node_count = nc)
}

# Both tables for trees of up to n features.
general_tables <- function(n) {
  list(V = native("_mivra_store_complex_v_invc", as.integer(n)),
       Z = native("_mivra_store_complex_root", as.integer(n)))
}

run_t2 <- function(x, tree, tabs = general_tables(length(tree$feature_uniq)), flag = FALSE) {
  native("_mivra_T2", x, tree, tabs$V, tabs$Z, flag)
}

# Largest deviation relative to each row's largest absolute oracle value.
row_rel_error <- function(got, want) {
  scale <- pmax(apply(abs(want), 1, max), 1e-300)
  if (nrow(want) == 0) return(0)
  max(abs(got - want) / scale)
}

# Trees whose paths carry many distinct features (the shapes of
# bench/general_t2_ol2d_reach.R):
#   chain: one path of k splits on distinct features, a leaf beside every split;
#   fork:  the root splits on one feature, each arm is a chain over its own
#          k - 1 features, so a pair of leaves from both arms carries up to
#          2k - 1 features.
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

as_general_tree <- function(env, depth) {
  nc <- length(env$cl)
  list(children_left = env$cl, children_right = env$cr, feature = env$fe,
       feature_uniq = sort(unique(env$fe[env$fe >= 0])), threshold = env$th,
       sample_weight = env$sw, init_prediction = env$pr,
       default_left = rep(FALSE, nc), xgboost_split = FALSE,
       max_depth = as.integer(depth), node_count = as.integer(nc))
}

chain_general_tree <- function(k) {
  env <- new.env(); env$cl <- env$cr <- env$fe <- integer(0)
  env$th <- env$sw <- env$pr <- numeric(0)
  chain_nodes(0:(k - 1), env)
  as_general_tree(env, k)
}

fork_general_tree <- function(k) {
  env <- new.env(); env$cl <- env$cr <- env$fe <- integer(0)
  env$th <- env$sw <- env$pr <- numeric(0)
  env$cl <- -1L; env$cr <- -1L; env$fe <- 0L; env$th <- 0; env$sw <- 1; env$pr <- 0
  l <- chain_nodes(1:(k - 1), env)
  r <- chain_nodes(k:(2 * k - 2), env)
  env$cl[1] <- l; env$cr[1] <- r
  as_general_tree(env, k)
}

# Independent oracle: per ordered leaf pair, the Shapley value of g in the
# product game is (a_g - 1) * sum_k s_d(k) e_k(other factors), with the
# elementary symmetric sums e_k of positive factors formed by a stable DP.
# Double-precision splits and no missing values only.
pair_product_oracle <- function(x, tree) {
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
