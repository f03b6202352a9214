#' Model from a LightGBM regression, binary or multiclass booster
#'
#' Reads a LightGBM booster through its JSON dump. A row goes left at a split
#' when its value is at most the threshold, compared in double precision as
#' LightGBM does. Missing values follow the split's missing type: "NaN"
#' sends them the split's default direction; "None" (no missing values in
#' training) makes them 0, so they go where 0 goes; "Zero" (`zero_as_missing`)
#' sends 0 and missing values the default direction, which is read where a
#' single threshold can express it or where no 0 reaches the split (an
#' earlier split on the feature sent it elsewhere), and refused otherwise.
#' Branches are weighed by LightGBM's counts of training rows
#' (`internal_count`, `leaf_count`), as in LightGBM's own TreeSHAP; leaf
#' values already include the learning rate. A random forest
#' (`boosting = "rf"`) averages its trees.
#'
#' **Categorical features.** Splits on a feature given as
#' `categorical_feature` (decision type "==") send the categories of their
#' list left and every other value right. As in LightGBM, a value is read as
#' its category by cutting it toward zero to a whole number (2.7 is category
#' 2, -0.5 is category 0); a value of -1 or less, a missing value and a
#' category the split does not list (also one never seen in training) go
#' right, as in LightGBM 4. Categorical features are passed as the numbers
#' LightGBM was given. A dump parsed by `jsonlite::fromJSON()` with its
#' default simplification holds the thresholds of a categorical model as
#' rounded text and is refused; pass the text or path of the dump instead.
#'
#' **Binary classifiers.** A model with objective "binary" is read with the
#' logit link: its output is the margin (log-odds), and its probability the
#' logistic function of it. LightGBM's probability is the logistic function of
#' `sigmoid` times its raw score; the margin here is that product, so that
#' with the default `sigmoid = 1` it is the raw score
#' (`predict(booster, x, type = "raw")`) and the TreeSHAP values are
#' LightGBM's `type = "contrib"`, and with another sigmoid both are
#' multiplied by it. [mivra_rsq()] then decomposes McFadden's
#' pseudo-R-squared. A binary random forest (`boosting = "rf"`) averages its
#' trees' margins.
#'
#' **Multiclass boosters.** A model with objective "multiclass" of K classes
#' is read with the softmax link and K outputs (raw scores, the margins):
#' every iteration fits `num_tree_per_iteration` = K trees, tree t adding to
#' class t modulo K, and the class probabilities are the softmax of the
#' margins. An iteration's K trees are one boosting round (`tree_round`):
#' [mivra_rsq()] decomposes McFadden's pseudo-R-squared of the multinomial
#' log-loss, each round one game. "multiclassova" is read as K
#' one-against-the-rest binary classifiers (the logit link with K outputs,
#' each class's probability the logistic function of `sigmoid` times its raw
#' score, the margins being those products); [mivra_rsq()] decomposes the
#' sum of their K binary log-losses of `y == c`. [mivra_shap()] gives an n x
#' p x K array on the margins. The classes are named "0" to "K-1", the codes
#' LightGBM was trained on. Multiclass random forests (`boosting = "rf"`)
#' are refused.
#'
#' Regression objectives whose raw score is the prediction are accepted
#' (regression, regression_l1, huber, fair, quantile, mape), "binary",
#' "multiclass" and "multiclassova"; other objectives and linear trees are
#' refused.
#'
#' @param model An `lgb.Booster` (needs the lightgbm package), its JSON dump
#'   (the text of `lgb.dump(booster)` or `booster$dump_model()`), the path of
#'   a file holding that text, a raw vector holding it, or the dump parsed
#'   into a list (e.g. by `jsonlite::fromJSON()`).
#' @return A `mivra_model`.
#' @examples
#' if (requireNamespace("lightgbm", quietly = TRUE)) {
#'   x <- as.matrix(mtcars[, -1])
#'   booster <- lightgbm::lgb.train(
#'     params = list(objective = "regression", num_leaves = 4, min_data_in_leaf = 3,
#'                   learning_rate = 0.3, num_threads = 1, verbose = -1),
#'     data = lightgbm::lgb.Dataset(x, label = mtcars$mpg), nrounds = 10)
#'   model <- lightgbm_model(booster)
#'   # The model predicts as the booster does.
#'   print(range(predict(model, x) - predict(booster, x)))
#'   mivra_rsq(model, x, mtcars$mpg)
#' }
#' @export
lightgbm_model <- function(model) {
  what <- "LightGBM"
  if (inherits(model, "lgb.Booster")) {
    if (!requireNamespace("lightgbm", quietly = TRUE)) {
      abort("Reading an lgb.Booster needs the lightgbm package.", class = "mivra_dependency_error")
    }
    model <- peer_call(lightgbm::lgb.dump(model),
                       "Dumping the lgb.Booster (lightgbm::lgb.dump())")
  }
  dump <- if (is.list(model) && !is.data.frame(model)) {
    json_rows(model)
  } else {
    if (lightgbm_text_format(model)) {
      abort("LightGBM model text files (lgb.save(), save_model()) are not supported; pass the ",
           "booster itself or its JSON dump: writeLines(lgb.dump(booster), \"model.json\").",
            class = "mivra_unsupported_error")
    }
    read_model_json(model, what)
  }
  multi <- lightgbm_multiclass(dump)
  sigmoid <- if (is.null(multi)) check_lightgbm_objective(dump) else multi$sigmoid
  per_iteration <- as.integer(dump$num_tree_per_iteration %||% 1L)
  classes <- as.integer(dump$num_class %||% 1L)
  if (is.null(multi) && max(per_iteration, classes) > 1L) {
    abort("LightGBM models of ", max(per_iteration, classes), " trees per iteration (or classes) ",
         "are supported with objective 'multiclass' or 'multiclassova' only; this one is '",
         dump$objective, "'.", class = "mivra_unsupported_error")
  }
  if (isTRUE(as.logical(dump$linear_tree))) lightgbm_linear_error(NULL)
  p <- as.integer(json_field(dump, "max_feature_idx", what)) + 1L
  info <- json_field(dump, "tree_info", what)
  trees <- lapply(seq_along(info), function(t) lightgbm_tree(info[[t]], t))
  names <- as.character(unlist(dump$feature_names))
  # LightGBM names the columns of unnamed data Column_0, Column_1, ...: such
  # a model has no names of its own, and a named `x` is matched only on
  # request.
  if (length(names) != p || identical(names, paste0("Column_", seq_len(p) - 1L))) names <- NULL
  # Random-forest mode averages its trees instead of adding them. A binary
  # model's probability is the logistic function of sigmoid times the raw
  # score: the trees are scaled by sigmoid, so that their sum is the margin
  # in log-odds.
  averaging <- isTRUE(as.logical(dump$average_output))
  if (!is.null(multi)) {
    return(lightgbm_multiclass_model(multi, trees, names, p, averaging))
  }
  scale <- if (averaging) 1 / length(trees) else 1
  if (!is.null(sigmoid)) scale <- scale * sigmoid
  new_mivra_model("general", trees, 0, rep(scale, length(trees)), names, p,
                  source = "LightGBM", rule = "le", averaging = averaging,
                  link = if (is.null(sigmoid)) "identity" else "logit",
                  trunc_categories = lightgbm_categorical_features(trees, p))
}

# The objective of a multiclass dump: NULL for any other, else its kind
# ("multiclass", read as softmax, or "multiclassova"), its number of
# classes K (num_class, which every iteration's trees number) and, for
# multiclassova, its sigmoid.
lightgbm_multiclass <- function(dump) {
  objective <- dump$objective
  if (!is.character(objective) || length(objective) != 1L || is.na(objective)) return(NULL)
  words <- strsplit(trimws(objective), "[[:space:]]+")[[1L]]
  if (!words[1L] %in% c("multiclass", "multiclassova")) return(NULL)
  k <- suppressWarnings(as.integer(dump$num_class %||% NA))
  per_iteration <- suppressWarnings(as.integer(dump$num_tree_per_iteration %||% NA))
  if (!isTRUE(k >= 2L) || !identical(per_iteration, k)) {
    abort("LightGBM ", words[1L], " model needs num_class of at least 2 and as many trees per ",
          "iteration (num_tree_per_iteration); it has ", dump$num_class, " and ",
          dump$num_tree_per_iteration, ".", class = "mivra_model_error")
  }
  list(kind = words[1L], k = k,
       sigmoid = if (identical(words[1L], "multiclassova")) lightgbm_sigmoid(words))
}

# The record of a multiclass booster: tree t adds to class t modulo K; the
# K trees of an iteration are a boosting round of the softmax model; each
# multiclassova class's trees are scaled by the sigmoid, so that they add
# up to its margin in log-odds.
lightgbm_multiclass_model <- function(multi, trees, names, p, averaging) {
  k <- multi$k
  if (averaging) {
    abort("LightGBM ", multi$kind, " random forests (boosting = \"rf\") are not supported: ",
          "the trees of a model of ", k, " classes must be boosted (e.g. boosting = \"gbdt\"); ",
          "random forests are read for regression and binary objectives.",
          class = "mivra_unsupported_error")
  }
  if (length(trees) %% k != 0L) {
    abort("LightGBM ", multi$kind, " model has ", length(trees), " trees, not a whole number of ",
          "iterations of ", k, ".", class = "mivra_model_error")
  }
  t <- seq_along(trees) - 1L
  softmax <- identical(multi$kind, "multiclass")
  new_mivra_model("general", trees, rep(0, k), rep(if (softmax) 1 else multi$sigmoid, length(trees)),
                  names, p, source = "LightGBM", rule = "le",
                  link = if (softmax) "softmax" else "logit",
                  trunc_categories = lightgbm_categorical_features(trees, p),
                  n_classes = k, tree_class = t %% k,
                  tree_round = if (softmax) t %/% k)
}

#' @export
as_mivra_model.lgb.Booster <- function(model, ..., class = NULL) {
  check_dots_empty(...)
  select_class(lightgbm_model(model), class)
}

# Objectives whose raw score is the prediction of the response (no link).
lightgbm_objectives <- c("regression", "regression_l1", "huber", "fair", "quantile", "mape")

# The dump names the objective and its parameters: "regression",
# "huber alpha:0.9", "quantile alpha:0.5", "binary sigmoid:1"; "sqrt" marks a
# model fitted to the square root of the response, whose prediction is the
# squared raw score. Returns NULL for a regression objective, and for
# "binary" its sigmoid (the probability is 1 / (1 + exp(-sigmoid * raw
# score)); LightGBM writes it with 6 significant digits).
check_lightgbm_objective <- function(dump) {
  objective <- dump$objective
  supported <- paste0("regression objectives (", paste(lightgbm_objectives, collapse = ", "),
                      "), multiclass classification ('multiclass', 'multiclassova') ",
                      "and binary classification ('binary')")
  if (!is.character(objective) || length(objective) != 1L || is.na(objective)) {
    abort("The LightGBM model names no objective; only ", supported, " are supported.",
          class = "mivra_model_error")
  }
  words <- strsplit(trimws(objective), "[[:space:]]+")[[1L]]
  if (identical(words[1L], "binary")) return(lightgbm_sigmoid(words))
  if (!words[1L] %in% lightgbm_objectives) {
    abort("LightGBM objective '", words[1L], "' is not supported: its raw score is neither a ",
         "prediction of the response nor the log-odds of a binary classifier. Supported are ",
         supported, ".", class = "mivra_unsupported_error")
  }
  if ("sqrt" %in% words) {
    abort("LightGBM models trained with reg_sqrt = TRUE are not supported: their prediction is ",
         "the square of the trees' output, not their sum.", class = "mivra_unsupported_error")
  }
  NULL
}

# The sigmoid of a "binary" objective, from its words ("binary",
# "sigmoid:2"); 1 when the dump names none.
lightgbm_sigmoid <- function(words) {
  given <- grep("^sigmoid:", words, value = TRUE)
  if (!length(given)) return(1)
  sigmoid <- suppressWarnings(as.numeric(sub("^sigmoid:", "", given[1L])))
  if (length(given) > 1L || !is.finite(sigmoid) || sigmoid <= 0) {
    abort("LightGBM binary objective '", paste(words, collapse = " "), "' does not name one ",
         "positive sigmoid.", class = "mivra_model_error")
  }
  sigmoid
}

lightgbm_linear_error <- function(t) {
  msg <- paste0("linear trees (linear_tree = TRUE) are not supported: their leaves hold linear ",
                "models, not constants.")
  if (is.null(t)) abort("LightGBM ", msg, class = "mivra_model_error")
  tree_error(t, "LightGBM ", msg)
}

# TRUE when `model` is LightGBM's own text format (its first line is "tree"),
# given as the text or as the path of a file.
lightgbm_text_format <- function(model) {
  if (is.raw(model)) {
    head <- rawToChar(model[seq_len(min(length(model), 5L))])
  } else if (is.character(model) && length(model) == 1L && !is.na(model)) {
    head <- if (file.exists(model) && !dir.exists(model)) {
      rawToChar(readBin(model, "raw", 5L))
    } else {
      model
    }
  } else {
    return(FALSE)
  }
  grepl("^tree[\r\n]", head)
}

# One tree of `tree_info` as node tables, numbered breadth first from the
# root. Every queued node carries the features whose zero band (with their
# missing values) cannot reach it: below a "Zero" split, the side other than
# the default one never sees 0 or a missing value of that feature.
lightgbm_tree <- function(info, t) {
  if (!is.list(info) || !is.list(info$tree_structure)) {
    tree_error(t, "LightGBM tree lacks tree_structure.")
  }
  if (isTRUE(as.logical(info$is_linear))) lightgbm_linear_error(t)
  queue <- list(info$tree_structure)
  zero_cut <- list(integer())
  cl <- cr <- feature <- integer()
  threshold <- value <- cover <- numeric()
  default_left <- logical()
  sets <- list()
  k <- 0L
  while (k < length(queue)) {
    k <- k + 1L
    node <- queue[[k]]
    if (is.null(node$split_feature)) {
      if (!is.numeric(node$leaf_value) || length(node$leaf_value) != 1L) {
        tree_error(t, "node ", k - 1L, " is neither a split nor a leaf with a leaf_value.")
      }
      # Leaves of linear trees carry their model: a constant, features and
      # coefficients (possibly none).
      if (!is.null(node$leaf_const) || length(node$leaf_coeff) || length(node$leaf_features)) {
        lightgbm_linear_error(t)
      }
      cl[k] <- cr[k] <- feature[k] <- -1L
      threshold[k] <- 0
      value[k] <- node$leaf_value
      # A tree that is a single leaf carries no count; its root's cover
      # weighs nothing.
      cover[k] <- as.double(node$leaf_count %||% if (k == 1L) 0 else NA)
      default_left[k] <- FALSE
      next
    }
    decision <- node$decision_type %||% "<="
    if (!identical(decision, "<=") && !identical(decision, "==")) {
      tree_error(t, "node ", k - 1L, " has unknown decision_type '", decision, "'.")
    }
    if (!is.list(node$left_child) || !is.list(node$right_child)) {
      tree_error(t, "split node ", k - 1L, " lacks left_child or right_child.")
    }
    f <- as.integer(node$split_feature)
    type <- node$missing_type %||% "None"
    left_default <- isTRUE(as.logical(node$default_left))
    cut <- zero_cut[[k]]
    if (identical(decision, "==")) {
      # A categorical split sends the categories of its list left and every
      # other value right, a missing one too, whatever its missing type.
      sets[[k]] <- lightgbm_categories(node$threshold, t, k - 1L)
      split <- list(threshold = 0, default_left = FALSE)
    } else if (is.character(node$threshold)) {
      # jsonlite's default simplification writes the numbers of a column
      # that also holds category lists as text, with 15 significant digits.
      tree_error(t, "split node ", k - 1L, " has its threshold as text ('", node$threshold,
                 "'), rounded as jsonlite::fromJSON() writes numbers among the category lists ",
                 "of categorical splits. Pass the dump's text or path, or parse it with ",
                 "jsonlite::fromJSON(text, simplifyVector = FALSE).")
    } else if (identical(type, "Zero") && f %in% cut) {
      # Where no 0 or missing value of the feature arrives, the split is a
      # plain comparison.
      split <- list(threshold = as.double(node$threshold %||% NA), default_left = left_default)
    } else {
      split <- lightgbm_missing_rule(as.double(node$threshold %||% NA), type, left_default, t,
                                     k - 1L)
    }
    cl[k] <- length(queue)
    cr[k] <- length(queue) + 1L
    queue[[length(queue) + 1L]] <- node$left_child
    queue[[length(queue) + 1L]] <- node$right_child
    away_cut <- if (identical(type, "Zero") && identical(decision, "<=")) union(cut, f) else cut
    zero_cut[[length(queue) - 1L]] <- if (left_default) cut else away_cut
    zero_cut[[length(queue)]] <- if (left_default) away_cut else cut
    feature[k] <- f
    threshold[k] <- split$threshold
    value[k] <- 0
    cover[k] <- as.double(node$internal_count %||% NA)
    default_left[k] <- split$default_left
  }
  if (anyNA(cover[-1L])) {
    tree_error(t, "LightGBM nodes lack internal_count / leaf_count, which weigh the branches.")
  }
  out <- list(children_left = cl, children_right = cr, feature = feature, threshold = threshold,
              value = value, cover = cover, default_left = default_left)
  if (length(sets)) {
    length(sets) <- length(cl)
    out$categories <- sets
  }
  out
}

# The categories of a categorical split: LightGBM writes them as one string,
# "1||3||5" (a single category may come as a number once parsed).
lightgbm_categories <- function(threshold, t, node) {
  codes <- if (is.numeric(threshold) && length(threshold) == 1L) {
    threshold
  } else if (is.character(threshold) && length(threshold) == 1L && !is.na(threshold)) {
    suppressWarnings(as.numeric(strsplit(threshold, "||", fixed = TRUE)[[1L]]))
  }
  if (!length(codes) || anyNA(codes) || any(codes < 0 | codes != floor(codes))) {
    tree_error(t, "categorical split node ", node, " has threshold '",
               paste(format(threshold), collapse = ", "), "'; it must list its categories, ",
               "whole numbers >= 0, as \"1||3||5\".")
  }
  codes
}

# Which features the trees split by categories. LightGBM reads a value as a
# category by cutting it toward zero (-0.5 is category 0), which the model
# records (see new_mivra_model()); it never splits a categorical feature at a
# threshold, and a model that does is refused, as the values between -1 and
# 0 would then be read two ways. NULL when no split is categorical.
lightgbm_categorical_features <- function(trees, p) {
  by_set <- by_threshold <- logical(p)
  for (tree in trees) {
    # Features outside 0..p-1 are left to the checks of the model.
    internal <- tree$children_left >= 0L & tree$feature >= 0L & tree$feature < p
    at_set <- internal & if (is.null(tree$categories)) FALSE else lengths(tree$categories) > 0L
    by_set[tree$feature[at_set] + 1L] <- TRUE
    by_threshold[tree$feature[internal & !at_set] + 1L] <- TRUE
  }
  if (!any(by_set)) return(NULL)
  both <- which(by_set & by_threshold)
  if (length(both)) {
    abort("LightGBM feature ", both[1] - 1L, " is split both by categories and at thresholds; ",
         "LightGBM splits a categorical feature by categories only.",
          class = "mivra_model_error")
  }
  by_set
}

# LightGBM's numerical decision at a split with threshold `th`:
#   a missing value becomes 0 unless the missing type is "NaN";
#   then "Zero" sends values within +-1e-35 (in float) the default way,
#   "NaN" sends missing values the default way,
#   and every other value goes left when value <= th (in double).
# As a rule "left when x <= threshold, missing values to default_left":
#   "None": missing values go where 0 goes;
#   "NaN":  as it stands;
#   "Zero": the zero band joins the default side. With the default to the
#           left the left side is a half-line when th reaches the band from
#           below; with the default to the right, when th lies below the
#           band or within it. Other splits cannot be written so.
lightgbm_missing_rule <- function(th, missing_type, default_left, t, node) {
  if (is.na(th)) tree_error(t, "split node ", node, " lacks a numeric threshold.")
  kz <- lightgbm_zero_threshold
  below <- -kz - lightgbm_zero_ulp
  switch(missing_type,
    "None" = list(threshold = th, default_left = 0 <= th),
    "NaN" = list(threshold = th, default_left = default_left),
    "Zero" = {
      if (default_left && th >= below) {
        list(threshold = max(th, kz), default_left = TRUE)
      } else if (!default_left && th < -kz) {
        list(threshold = th, default_left = FALSE)
      } else if (!default_left && th <= kz) {
        list(threshold = below, default_left = FALSE)
      } else {
        tree_error(t, "split node ", node, " has missing type 'Zero' (zero_as_missing) and sends ",
                   "zero and missing values ", if (default_left) "left" else "right",
                   " although its threshold ", format(th, digits = 17), " sends 0 ",
                   if (default_left) "right" else "left", "; a single threshold cannot express ",
                   "that. Train with zero_as_missing = FALSE to use the model here.")
      }
    },
    tree_error(t, "split node ", node, " has unknown missing type '", missing_type, "'.")
  )
}

# LightGBM's kZeroThreshold, 1e-35 as a float, and the gap between it and the
# next larger double.
lightgbm_zero_threshold <- readBin(writeBin(1e-35, raw(), size = 4L), "double", size = 4L)
lightgbm_zero_ulp <- 2^(floor(log2(lightgbm_zero_threshold)) - 52)

# A JSON dump parsed with jsonlite's simplifications turned on has its arrays
# of objects as data frames (nested objects as data-frame columns); they are
# split back into one list per object, without the fields an object lacked.
json_rows <- function(x) {
  if (is.data.frame(x)) return(lapply(seq_len(nrow(x)), function(i) data_frame_row(x, i)))
  if (is.list(x)) return(lapply(x, json_rows))
  x
}

data_frame_row <- function(df, i) {
  row <- lapply(df, function(col) {
    if (is.data.frame(col)) data_frame_row(col, i) else if (is.list(col)) json_rows(col[[i]]) else col[[i]]
  })
  absent <- vapply(row, function(v) {
    !length(v) || (is.atomic(v) && length(v) == 1L && is.na(v))
  }, TRUE)
  row[!absent]
}
