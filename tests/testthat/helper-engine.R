# Random general-tree models and two oracles for the ensemble engine: the
# per-tree reference routines replayed in R, and brute force over subsets.

# A random binary tree over p features in node-table form (pre-order
# numbering not assumed: nodes are shuffled). Covers are random, with zero
# covers when zero_cover is TRUE; NaN values and ties exercise the rules.
# Splits on the 0-based features in `set_features` go by random non-empty
# sets of the categories 0..5 (`categories`, NA thresholds).
random_engine_tree <- function(p, leaves, zero_cover = FALSE, features = seq_len(p) - 1L,
                               set_features = NULL) {
  left <- -1L; right <- -1L; feat <- -1L; thr <- 0; val <- rnorm(1)
  sets <- list(NULL)
  while (sum(left < 0) < leaves) {
    cand <- which(left < 0)
    v <- cand[sample.int(length(cand), 1)]
    m <- length(left)
    left[v] <- m; right[v] <- m + 1L
    feat[v] <- if (length(features) == 1) features else sample(features, 1)
    thr[v] <- round(rnorm(1), 1)
    left <- c(left, -1L, -1L); right <- c(right, -1L, -1L); feat <- c(feat, -1L, -1L)
    thr <- c(thr, 0, 0); val <- c(val, rnorm(2))
    sets[m + 1:2] <- list(NULL)
    if (feat[v] %in% set_features) {
      sets[[v]] <- sort(sample(0:5, sample.int(4, 1)))
      thr[v] <- NA
    }
  }
  m <- length(left)
  cover <- runif(m, 0.5, 3)
  if (zero_cover) cover[sample(2:m, max(1, m %/% 4))] <- 0
  tree <- list(children_left = as.integer(left), children_right = as.integer(right),
               feature = as.integer(feat), threshold = thr, value = ifelse(left < 0, val, 0),
               cover = cover, default_left = runif(m) < 0.5)
  if (length(set_features)) tree$categories <- sets
  tree
}

random_engine_model <- function(trees = 3, p = 4, leaves = 6, rule = "le", zero_cover = FALSE,
                                base_score = 0.3) {
  tr <- lapply(seq_len(trees), function(i) random_engine_tree(p, leaves, zero_cover))
  general_trees_model(tr, p, base_score = base_score, scale = runif(trees, 0.5, 1.5), rule = rule)
}

# Data with ties at thresholds and missing values.
random_engine_x <- function(n, p) {
  x <- matrix(round(rnorm(n * p), 1), n, p)
  x[sample(length(x), length(x) %/% 10)] <- NA
  colnames(x) <- paste0("x", seq_len(p))
  x
}

# mivra_rsq(model, x, y, ...) on one thread, checked to give identical
# shares and Monte Carlo errors on two threads and in three chunks over
# future's sequential plan; returns the one-thread result.
expect_same_across_threads_and_chunks <- function(model, x, y, ...) {
  one <- mivra_rsq(model, x, y, ..., threads = 1)
  two <- mivra_rsq(model, x, y, ..., threads = 2)
  expect_identical(two$rsq, one$rsq)
  future::plan(future::sequential)
  chunked <- mivra_rsq(model, x, y, ..., chunks = 3)
  expect_identical(chunked$rsq, one$rsq)
  expect_identical(chunked$mc_se, one$mc_se)
  invisible(one)
}

# The layout of the per-tree squared-prediction routines, for the reference
# below.
# Branch probability of every node: its cover over the sum of its and its
# sibling's covers (1 at the root).
branch_probability <- function(tree) {
  m <- length(tree$children_left)
  prob <- rep(1, m)
  internal <- which(tree$children_left >= 0L)
  l <- tree$children_left[internal] + 1L
  r <- tree$children_right[internal] + 1L
  s <- tree$cover[l] + tree$cover[r]
  prob[l] <- tree$cover[l] / s
  prob[r] <- tree$cover[r] / s
  prob
}

# Probability of reaching each node when no feature is known.
reach_probability <- function(tree) {
  prob <- branch_probability(tree)
  parent <- mivra:::node_parents(tree)
  reach <- rep(1, length(prob))
  for (v in mivra:::top_down_order(tree)[-1L]) reach[v + 1L] <- reach[parent[v + 1L] + 1L] * prob[v + 1L]
  reach
}

# Node list in the layout of the squared-prediction routines: a path entering
# child c multiplies by 1 / P(c), and each leaf carries its value times its
# reach probability, so that the cover-weighted expectation is recovered.
general_tree_as_t2_list <- function(tree, rule) {
  prob <- branch_probability(tree)
  if (any(prob == 0)) {
    stop("A tree has a child with zero cover; the squared-error decomposition needs ",
         "positive covers on both sides of every split.", call. = FALSE)
  }
  leaves <- tree$children_left < 0L
  depth <- node_depths(tree)
  internal_feature <- tree$feature[!leaves]
  list(children_left = as.integer(ifelse(leaves, -1L, tree$children_left)),
       children_right = as.integer(ifelse(leaves, -1L, tree$children_right)),
       feature = as.integer(ifelse(leaves, 0L, tree$feature)),
       feature_uniq = sort(unique(as.integer(internal_feature))),
       threshold = as.double(tree$threshold),
       sample_weight = 1 / prob,
       init_prediction = ifelse(leaves, tree$value * reach_probability(tree), 0),
       default_left = as.logical(tree$default_left),
       xgboost_split = identical(rule, "float_lt"),
       max_depth = as.integer(max(depth)),
       node_count = length(tree$children_left))
}

node_depths <- function(tree) {
  parent <- mivra:::node_parents(tree)
  depth <- integer(length(parent))
  for (v in mivra:::top_down_order(tree)[-1L]) depth[v + 1L] <- depth[parent[v + 1L] + 1L] + 1L
  depth
}

# The per-tree reference: TreeSHAP and the product-tree T2 routine, tree by
# tree on the residuals, all in R. Needs positive covers. By default the
# trees as they are, replayed from the base score (the engine's "replay");
# centred = TRUE: the routines on each tree less its expectation, replayed
# from the model's expectation (the sequential rule).
reference_engine <- function(model, x, y, centred = FALSE) {
  xm <- mivra:::model_matrix(model, x)
  xr <- mivra:::rule_input(model, xm)
  trees <- model$trees
  r <- y - model$base_score
  if (centred) {
    trees <- lapply(trees, function(tree) {
      leaf <- tree$children_left < 0
      tree$value[leaf] <- tree$value[leaf] - sum((tree$value * reach_probability(tree))[leaf])
      tree
    })
    r <- r - sum(model$scale * vapply(model$trees, function(tree) {
      sum((tree$value * reach_probability(tree))[tree$children_left < 0])
    }, 0))
  }
  loss <- shap <- matrix(0, nrow(xm), ncol(xm))
  none <- matrix(complex(0), 0, 0)
  for (t in seq_along(trees)) {
    tree <- trees[[t]]
    lambda <- model$scale[t]
    s <- .Call(mivra:::`_mivra_compute_treeshap_rule`, xr, tree$children_left, tree$children_right,
               tree$feature, tree$threshold, tree$value, tree$cover,
               as.integer(tree$default_left), identical(model$rule, "float_lt"))
    t2 <- .Call(mivra:::`_mivra_T2_ol2d`, xr, general_tree_as_t2_list(tree, model$rule),
                none, none, FALSE)
    loss <- loss + lambda^2 * t2 - (2 * lambda) * r * s
    shap <- shap + lambda * s
    r <- r - lambda * predict_general_tree(tree, xr, model$rule)
  }
  list(loss = loss, shap = shap)
}

# v(S) of one tree for one row by its definition: a known feature sends the
# row its own way, an unknown one weighs both children by their covers.
brute_value <- function(tree, xrow, known, rule, node = 0L) {
  v <- node + 1L
  if (tree$children_left[v] < 0) return(tree$value[v])
  l <- tree$children_left[v]; r <- tree$children_right[v]
  f <- tree$feature[v] + 1L
  if (f %in% known) {
    s <- xrow[f]; th <- tree$threshold[v]
    # At a level-set split: left when the value, cut to a whole number, is
    # one of the node's categories (rounded to float first under the float
    # rules).
    set <- tree$categories[[v]]
    go_left <- if (is.na(s)) tree$default_left[v] else if (!is.null(set)) {
      c <- if (rule == "le") s else to_single(s)
      c >= 0 && floor(c) %in% set
    } else if (rule == "le") s <= th else
      if (rule == "float_lt") to_single(s) < to_single(th) else to_single(s) <= to_single(th)
    return(brute_value(tree, xrow, known, rule, if (go_left) l else r))
  }
  cl <- tree$cover[l + 1L]; cr <- tree$cover[r + 1L]
  pl <- if (cl + cr > 0) cl / (cl + cr) else 0.5
  pl * brute_value(tree, xrow, known, rule, l) + (1 - pl) * brute_value(tree, xrow, known, rule, r)
}

# Shapley values of a game over players 1..k by enumeration, from its values
# on every subset: vals[mask + 1] is the value of the players whose bits are
# set in mask.
shapley_from_table <- function(vals, k) {
  phi <- numeric(k)
  bits <- 2^(seq_len(k) - 1)
  for (g in seq_len(k)) {
    for (mask in 0:(2^k - 1)) {
      if (bitwAnd(mask, bits[g]) > 0) next
      s <- sum(bitwAnd(mask, bits) > 0)
      w <- factorial(s) * factorial(k - 1 - s) / factorial(k)
      phi[g] <- phi[g] + w * (vals[mask + bits[g] + 1] - vals[mask + 1])
    }
  }
  phi
}

# The same for a game given as a function of a set of players (an
# increasing integer vector), called once per subset.
enumerated_shapley <- function(k, v) {
  if (k == 0) return(numeric(0))
  bits <- 2^(seq_len(k) - 1)
  shapley_from_table(vapply(0:(2^k - 1), function(mask) v(which(bitwAnd(mask, bits) > 0)), 0), k)
}

# Shapley values of v and of v^2 for one row, by enumeration of subsets of
# the tree's split features.
brute_shapley <- function(tree, xrow, rule, p) {
  feats <- sort(unique(tree$feature[tree$children_left >= 0] + 1L))
  k <- length(feats)
  phi <- t2 <- numeric(p)
  if (k == 0) return(list(phi = phi, t2 = t2))
  vals <- vapply(0:(2^k - 1), function(mask) {
    brute_value(tree, xrow, feats[bitwAnd(mask, 2^(seq_len(k) - 1)) > 0], rule)
  }, 0)
  phi[feats] <- shapley_from_table(vals, k)
  t2[feats] <- shapley_from_table(vals^2, k)
  list(phi = phi, t2 = t2)
}

# Per-row Shapley values of the whole-model game by enumeration of subsets
# of the players (each a set of feature columns): v(S) = loss(y, g(S)),
# g(S) the model's output with the players in S known in every tree.
brute_model_game <- function(model, x, y, players = as.list(seq_len(model$n_features)),
                             loss = function(y, g) (y - g)^2) {
  xm <- mivra:::model_matrix(model, x)
  k <- length(players)
  out <- matrix(0, nrow(xm), k)
  for (i in seq_len(nrow(xm))) {
    g <- function(set) {
      model$base_score + sum(vapply(seq_along(model$trees), function(t) {
        model$scale[t] * brute_value(model$trees[[t]], xm[i, ], unlist(players[set]), model$rule)
      }, 0))
    }
    out[i, ] <- enumerated_shapley(k, function(set) loss(y[i], g(set)))
  }
  out
}

# Per-row loss shares and TreeSHAP of a whole model by brute force: each
# tree's game of the row's squared error enumerated over all sets of
# features. The sequential rule: the centred trees in order from the model's
# expectation E F, u(S) = (rho - w (v(S) - E f))^2; replay = TRUE: the trees
# as they are from the base score, u(S) = (r - w v(S))^2.
brute_engine <- function(model, x, y, replay = FALSE) {
  xm <- mivra:::model_matrix(model, x)
  p <- ncol(xm)
  loss <- shap <- matrix(0, nrow(xm), p)
  value <- function(tree, xrow, set) brute_value(tree, xrow, set, model$rule)
  for (i in seq_len(nrow(xm))) {
    ef <- vapply(model$trees, value, 0, xrow = xm[i, ], set = integer(0))
    if (replay) ef[] <- 0
    r <- y[i] - model$base_score - sum(model$scale * ef)
    for (t in seq_along(model$trees)) {
      tree <- model$trees[[t]]
      lambda <- model$scale[t]
      u <- function(set) (r - lambda * (value(tree, xm[i, ], set) - ef[t]))^2
      loss[i, ] <- loss[i, ] + enumerated_shapley(p, u)
      shap[i, ] <- shap[i, ] + lambda * enumerated_shapley(p, function(set) value(tree, xm[i, ], set))
      r <- r - lambda * (value(tree, xm[i, ], seq_len(p)) - ef[t])
    }
  }
  list(loss = loss, shap = shap)
}

# The engine's raw result for a model.
engine_result <- function(model, x, y = NULL, ...) {
  mivra:::engine_run(model, mivra:::model_matrix(model, x), y, row_loss = !is.null(y), shap = TRUE, ...)
}
