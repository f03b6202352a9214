# Trees for _mivra_compute_treeshap as lists of the six node arrays, and an
# oracle written from the definition of TreeSHAP that shares nothing with the
# native code.

treeshap <- function(x, tree) {
  native("_mivra_compute_treeshap", x, tree$left, tree$right, tree$feature,
         tree$threshold, tree$value, tree$cover)
}

make_tree <- function(left, right, feature, threshold, value, cover) {
  list(left = as.integer(left), right = as.integer(right), feature = as.integer(feature),
       threshold = as.numeric(threshold), value = as.numeric(value), cover = as.numeric(cover))
}

# Rule of the tree: left when threshold >= value; NaN on either side goes right.
goes_left <- function(threshold, v) isTRUE(threshold >= v)

# Leaf reached by one sample (1-based node id into the arrays).
leaf_of <- function(tree, xrow) {
  k <- 0L
  while (tree$left[k + 1] >= 0) {
    k <- if (goes_left(tree$threshold[k + 1], xrow[tree$feature[k + 1] + 1])) tree$left[k + 1] else tree$right[k + 1]
  }
  k + 1L
}
tree_output <- function(tree, x) apply(x, 1, function(r) tree$value[leaf_of(tree, r)])

# Expected output when the features in `fixed` (0-based) take the sample's
# values and every other split sends the flow down both sides in proportion
# to the children's covers.
cond_expectation <- function(tree, xrow, fixed, k = 0L) {
  i <- k + 1L
  if (tree$left[i] < 0) return(tree$value[i])
  l <- tree$left[i]; r <- tree$right[i]; f <- tree$feature[i]
  if (f %in% fixed) {
    nxt <- if (goes_left(tree$threshold[i], xrow[f + 1])) l else r
    return(cond_expectation(tree, xrow, fixed, nxt))
  }
  cl <- tree$cover[l + 1]; cr <- tree$cover[r + 1]
  el <- if (cl > 0) cond_expectation(tree, xrow, fixed, l) else 0
  er <- if (cr > 0) cond_expectation(tree, xrow, fixed, r) else 0
  (cl * el + cr * er) / (cl + cr)
}
expected_output <- function(tree) cond_expectation(tree, numeric(0), integer(0))

# Shapley values over all p columns by enumerating every coalition:
# phi_j = sum_S |S|! (p - |S| - 1)! / p! (v(S + j) - v(S)).
shapley_brute_force <- function(tree, x) {
  p <- ncol(x)
  subsets <- lapply(0:(2^p - 1), function(b) which(bitwAnd(b, 2^(0:(p - 1))) > 0) - 1L)
  out <- matrix(0, nrow(x), p)
  for (i in seq_len(nrow(x))) {
    v <- vapply(subsets, function(s) cond_expectation(tree, x[i, ], s), 0)
    for (j in 0:(p - 1)) {
      for (b in seq_along(subsets)) {
        s <- subsets[[b]]
        if (j %in% s) next
        with_j <- b + 2^j  # index of S + j: bit j added
        w <- factorial(length(s)) * factorial(p - length(s) - 1) / factorial(p)
        out[i, j + 1] <- out[i, j + 1] + w * (v[with_j] - v[b])
      }
    }
  }
  out
}

# Random tree on `n_feat` features, built depth first, with its non-root nodes
# renumbered at random. Thresholds lie on a 0.5 grid so that samples on the
# same grid hit them exactly; some thresholds are NaN, some children carry
# cover 0, and leaves hold arbitrary feature and threshold values.
random_shap_tree <- function(n_feat, max_depth, p_nan_threshold = 0.1, p_zero_cover = 0.15) {
  left <- right <- feature <- integer(0)
  threshold <- value <- cover <- numeric(0)
  grow <- function(depth, c) {
    id <- length(left) + 1L
    left[id] <<- -1L; right[id] <<- -1L; cover[id] <<- c
    if (depth == max_depth || (depth > 0 && runif(1) < 0.25)) {
      feature[id] <<- sample(c(-3L, 0L, 99L), 1)
      threshold[id] <<- sample(c(NaN, 0.5, -1e300), 1)
      value[id] <<- round(rnorm(1, sd = 3), 2)
      return(id)
    }
    feature[id] <<- sample(0:(n_feat - 1L), 1)
    threshold[id] <<- if (runif(1) < p_nan_threshold) NaN else sample(seq(-1.5, 1.5, by = 0.5), 1)
    value[id] <<- NaN
    cl <- runif(1, 1, 10); cr <- runif(1, 1, 10)
    u <- runif(1)
    if (u < p_zero_cover / 2) cl <- 0 else if (u < p_zero_cover) cr <- 0
    l <- grow(depth + 1, cl)
    r <- grow(depth + 1, cr)
    left[id] <<- l; right[id] <<- r
    id
  }
  grow(0, 100)
  m <- length(left)
  new_id <- c(1L, 1L + sample.int(m - 1L))  # old 1-based id -> new 1-based id
  ord <- order(new_id)
  remap <- function(ch) ifelse(ch < 0, -1L, new_id[pmax(ch, 1L)] - 1L)
  make_tree(remap(left)[ord], remap(right)[ord], feature[ord], threshold[ord], value[ord], cover[ord])
}

# Samples on the thresholds' grid, with NaN and NA sprinkled in.
random_rows <- function(n, p, p_missing = 0.1) {
  x <- matrix(sample(seq(-2, 2, by = 0.5), n * p, replace = TRUE), n, p)
  x[runif(n * p) < p_missing / 2] <- NaN
  x[runif(n * p) < p_missing / 2] <- NA
  x
}

# Largest error relative to the largest reference entry (exact zeros when the
# reference is all zeros).
relative_error <- function(got, want) {
  scale <- max(abs(want))
  if (scale == 0) return(max(abs(got)))
  max(abs(got - want)) / scale
}
