# Random complete symmetric trees in heap layout for the CatBoost benchmarks:
# one random split per level, leaf covers uniform on [1, 100] with internal
# covers their sums, small leaf values.
sym_tree <- function(depth, p) {
  n_nodes <- 2L^(depth + 1L) - 1L
  n_leaves <- 2L^depth
  left <- right <- feature <- rep(-1L, n_nodes)
  threshold <- rep(0, n_nodes)
  for (k in seq_len(depth) - 1L) {
    nodes <- (2L^k - 1L):(2L^(k + 1L) - 2L)
    left[nodes + 1L] <- 2L * nodes + 1L
    right[nodes + 1L] <- 2L * nodes + 2L
    feature[nodes + 1L] <- sample.int(p, 1) - 1L
    threshold[nodes + 1L] <- rnorm(1, sd = 0.7)
  }
  cover <- rep(0, n_nodes)
  cover[n_leaves:n_nodes] <- runif(n_leaves, 1, 100)
  for (l in rev(seq_len(n_leaves - 1L)) - 1L) cover[l + 1L] <- cover[2L * l + 2L] + cover[2L * l + 3L]
  value <- rep(0, n_nodes)
  value[n_leaves:n_nodes] <- rnorm(n_leaves, sd = 0.05)
  list(children_left = left, children_right = right, feature = feature, threshold = threshold,
       n_node_samples = cover, value = value, max_depth = depth, node_count = n_nodes)
}
