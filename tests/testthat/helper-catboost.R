# Symmetric (CatBoost) trees as R lists, and an oracle written from the
# definition of the path-dependent expectation and of the Shapley value.

# Heap-ordered tree with the given level splits and leaf outputs. `covers` has
# one entry per node, or one per leaf (parents then get their children's sum).
sym_tree <- function(features, thresholds, leaves, covers) {
  depth <- length(features)
  n_nodes <- 2L^(depth + 1L) - 1L
  n_leaves <- 2L^depth
  left <- rep(-1L, n_nodes)
  right <- rep(-1L, n_nodes)
  feature <- rep(-2L, n_nodes)
  threshold <- rep(-2, n_nodes)
  for (k in seq_len(depth) - 1L) {
    nodes <- (2L^k - 1L):(2L^(k + 1L) - 2L)
    left[nodes + 1L] <- 2L * nodes + 1L
    right[nodes + 1L] <- 2L * nodes + 2L
    feature[nodes + 1L] <- as.integer(features[k + 1L])
    threshold[nodes + 1L] <- thresholds[k + 1L]
  }
  value <- rep(0, n_nodes)
  value[n_leaves:n_nodes] <- leaves
  if (length(covers) == n_nodes) {
    cover <- covers
  } else {
    cover <- rep(0, n_nodes)
    cover[n_leaves:n_nodes] <- covers
    for (l in rev(seq_len(n_leaves - 1L)) - 1L) cover[l + 1L] <- cover[2L * l + 2L] + cover[2L * l + 3L]
  }
  list(children_left = left, children_right = right, feature = feature, threshold = threshold,
       n_node_samples = cover, value = value, max_depth = depth, node_count = n_nodes)
}

random_sym_tree <- function(depth, p, grid) {
  sym_tree(sample.int(p, depth, replace = TRUE) - 1L, sample(grid, depth, replace = TRUE),
           round(runif(2L^depth, -3, 3), 2), runif(2L^(depth + 1L) - 1L, 0.5, 5))
}

# Shapley values of v and v^2 for one row, by enumerating subsets of the
# tree's distinct split features. v(S) is computed by walking every node:
# a held feature follows the row's branch, any other is averaged by covers.
oracle_row_terms <- function(tree, xrow) {
  internal <- which(tree$children_left >= 0)
  players <- unique(tree$feature[internal])
  k <- length(players)
  masks <- seq_len(2L^k) - 1L
  v_node <- function(node) {
    i <- node + 1L
    if (tree$children_left[i] < 0) return(rep(tree$value[i], length(masks)))
    l <- tree$children_left[i]
    r <- tree$children_right[i]
    f <- tree$feature[i]
    held <- bitwAnd(masks, 2L^(match(f, players) - 1L)) > 0
    v_l <- v_node(l)
    v_r <- v_node(r)
    goes_right <- !is.na(xrow[f + 1L]) && xrow[f + 1L] > tree$threshold[i]
    averaged <- tree$n_node_samples[l + 1L] / tree$n_node_samples[i] * v_l +
      tree$n_node_samples[r + 1L] / tree$n_node_samples[i] * v_r
    ifelse(held, if (goes_right) v_r else v_l, averaged)
  }
  v <- v_node(0L)
  size <- vapply(masks, function(m) sum(bitwAnd(m, 2L^(seq_len(max(k, 1L)) - 1L)) > 0), 0)
  phi0 <- phi2 <- numeric(k)
  for (p in seq_len(k)) {
    bit <- 2L^(p - 1L)
    out <- masks[bitwAnd(masks, bit) == 0]
    w <- factorial(size[out + 1L]) * factorial(k - 1 - size[out + 1L]) / factorial(k)
    a <- v[out + bit + 1L]
    b <- v[out + 1L]
    phi0[p] <- sum(w * (a - b))
    phi2[p] <- sum(w * (a * a - b * b))
  }
  list(features = players, t0 = phi0, t2 = phi2, output = v[length(v)])
}

oracle_t0_matrix <- function(x, model) {
  out <- matrix(0, nrow(x), ncol(x))
  for (tree in model) for (i in seq_len(nrow(x))) {
    o <- oracle_row_terms(tree, x[i, ])
    out[i, o$features + 1L] <- out[i, o$features + 1L] + o$t0
  }
  out
}

# Row-by-row sum of T2 - 2 r T0, r the residual before each tree.
oracle_loss_sum <- function(x, y, model, base_value) {
  loss <- numeric(ncol(x))
  pred <- rep(base_value, nrow(x))
  for (tree in model) for (i in seq_len(nrow(x))) {
    o <- oracle_row_terms(tree, x[i, ])
    r <- y[i] - pred[i]
    loss[o$features + 1L] <- loss[o$features + 1L] + o$t2 - 2 * r * o$t0
    pred[i] <- pred[i] + o$output
  }
  loss
}

t0_matrix <- function(x, model) native("_mivra_catboost_t0_grouped_fast", x, model)
r2_cached <- function(x, y, model, base_value = 0) {
  native("_mivra_catboost_mivra_r2_leaf_cached_nogroup", x, y, model, base_value)
}

r2_fast <- function(x, y, model, base_value = 0, with_sd = FALSE) {
  native("_mivra_catboost_mivra_r2_fast", x, y, model, base_value, with_sd)
}

# Symmetric trees (heap layout, consistent covers) less their expectations,
# and the base value plus them: the model the per-tree routines decompose
# under the sequential rule, which centres every tree.
centred_symmetric <- function(trees, base_value) {
  level <- 0
  trees <- lapply(trees, function(tr) {
    leaves <- (2^tr$max_depth):length(tr$value)
    cover <- tr$n_node_samples[leaves]
    e <- sum(tr$value[leaves] * cover) / sum(cover)
    tr$value[leaves] <- tr$value[leaves] - e
    level <<- level + e
    tr
  })
  list(trees = trees, base_value = base_value + level)
}

# Per-row shares T2 - 2 r T0 summed over the trees, one row per sample.
oracle_share_matrix <- function(x, y, model, base_value) {
  m <- matrix(0, nrow(x), ncol(x))
  pred <- rep(base_value, nrow(x))
  for (tree in model) for (i in seq_len(nrow(x))) {
    o <- oracle_row_terms(tree, x[i, ])
    r <- y[i] - pred[i]
    m[i, o$features + 1L] <- m[i, o$features + 1L] + o$t2 - 2 * r * o$t0
    pred[i] <- pred[i] + o$output
  }
  m
}

# A symmetric model as the general trees it is, with the float rule "left when
# float(x) <= float(border)", for data as those trees must see it
# (mivra:::symmetric_input()): the engine's general route to every symmetric
# result, an oracle for its per-leaf kernel.
symmetric_as_general <- function(model) {
  trees <- lapply(model$trees, function(tr) {
    d <- tr$max_depth
    m <- length(tr$value)
    internal <- seq_len(m) <= 2^d - 1
    list(children_left = ifelse(internal, 2L * (seq_len(m) - 1L) + 1L, -1L),
         children_right = ifelse(internal, 2L * (seq_len(m) - 1L) + 2L, -1L),
         feature = as.integer(ifelse(internal, tr$feature, -1L)),
         threshold = as.double(tr$threshold), value = as.double(tr$value),
         cover = as.double(tr$n_node_samples), default_left = logical(m))
  })
  out <- model
  out$kind <- "general"
  out$trees <- trees
  out$rule <- "float_le"
  out
}
