# Routing rows through trees in R, vectorised over rows and walking one level
# at a time: an oracle for the engine's routing, its predictions and the
# native cover counts.

# Left/right decision of the rows `rows` at nodes `nd` (1-based) of a general
# tree, under the model's split rule; x is already float-rounded for the
# float rules. At a node with a set of categories (see check_general_tree())
# a row goes left when its value is one of them.
rows_go_left <- function(tree, x, rows, nd, rule) {
  v <- x[cbind(rows, tree$feature[nd] + 1L)]
  t <- tree$threshold[nd]
  left <- if (identical(rule, "float_lt")) v < t else v <= t
  left <- left %in% TRUE
  sets <- tree$categories
  if (!is.null(sets)) {
    at_set <- lengths(sets)[nd] > 0L
    for (u in unique(nd[at_set])) {
      k <- which(nd == u)
      left[k] <- in_category_set(v[k], sets[[u]])
    }
  }
  miss <- is.na(v)
  left[miss] <- as.logical(tree$default_left[nd][miss])
  left
}

# Whether each value is a category of `set`: a whole number c >= 0 in it, a
# fraction read as the whole number below it (as the engine reads them).
in_category_set <- function(v, set) !is.na(v) & v >= 0 & floor(v) %in% set

# 0-based leaf reached by every row; with count = TRUE also how many rows
# pass through every node, or with `weights` (one per row) the sum of the
# weights of the rows that pass through every node.
route_general <- function(tree, x, rule, count = FALSE, weights = NULL) {
  n <- nrow(x)
  m <- length(tree$children_left)
  node <- integer(n)
  tally <- function(rows) {
    if (is.null(weights)) return(tabulate(node[rows] + 1L, m))
    out <- numeric(m)
    if (!length(rows)) return(out)
    sums <- rowsum(weights[rows], node[rows])
    out[as.integer(rownames(sums)) + 1L] <- sums[, 1L]
    out
  }
  active <- seq_len(n)
  visits <- if (count) tally(active) else NULL
  repeat {
    active <- active[tree$children_left[node[active] + 1L] >= 0L]
    if (!length(active)) break
    nd <- node[active] + 1L
    left <- rows_go_left(tree, x, active, nd, rule)
    node[active] <- ifelse(left, tree$children_left[nd], tree$children_right[nd])
    if (count) visits <- visits + tally(active)
  }
  if (count) attr(node, "visits") <- visits
  node
}

predict_general_tree <- function(tree, x, rule) tree$value[route_general(tree, x, rule) + 1L]

# Leaf index (heap position) of every row in a symmetric tree: level 0 gives
# the most significant bit; a row goes right when x > border (x and borders
# float-rounded beforehand, missing values replaced by -Inf or +Inf).
route_symmetric <- function(tree, x) {
  d <- tree$max_depth
  leaf <- integer(nrow(x))
  for (k in seq_len(d) - 1L) {
    s <- 2^k
    right <- x[, tree$feature[s] + 1L] > tree$threshold[s]
    leaf <- leaf + as.integer(right) * as.integer(2^(d - 1L - k))
  }
  leaf
}

predict_symmetric_tree <- function(tree, x) {
  tree$value[2^tree$max_depth + route_symmetric(tree, x)]
}
