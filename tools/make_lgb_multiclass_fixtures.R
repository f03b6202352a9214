# Trains two small 3-class LightGBM boosters on the same synthetic data,
# one with objective "multiclass" (softmax) and one with "multiclassova"
# (one against the rest, sigmoid 1.5), and writes under
# tests/testthat/fixtures/:
#   lgb_<type>_model.json  the booster's JSON dump (lgb.dump())
#   lgb_<type>_rows.csv    rows explained: the features, then y (class codes
#                          0..2), LightGBM's raw scores raw_0..raw_2
#                          (predict(type = "raw")), its probabilities
#                          prob_0..prob_2 (predict()) and its TreeSHAP values
#                          of each class c (predict(type = "contrib")):
#                          contrib_c_1..contrib_c_5, then bias_c, the
#                          expected raw score of class c
# for <type> "multi" (multiclass) and "ova" (multiclassova).
#
# The data: five features, a..d numerical with about 10% missing values in
# training (LightGBM gives their splits the missing type "NaN"), k
# categorical (categorical_feature) with codes 0..6; 10 iterations of three
# trees of at most 4 leaves. The 40 rows explained are held out, with some
# values made missing or 0, and add categories never seen, fractions,
# negative and missing categories. The script checks that both dumps hold
# splits of missing type "NaN" and categorical splits.
# Numbers are written with 17 significant digits, which R reads back exactly.
#
#   Rscript tools/make_lgb_multiclass_fixtures.R  (from the package root; needs lightgbm)

library(lightgbm)

out <- file.path("tests", "testthat", "fixtures")
stopifnot(dir.exists(out))

set.seed(26)
n <- 540
x <- cbind(a = round(rnorm(n), 2), b = round(runif(n, -1, 1), 2), c = rexp(n),
           d = round(rnorm(n), 1), k = sample(0:6, n, replace = TRUE))
missing <- matrix(runif(n * 4) < 0.1, n, 4)
# The class margins: a missing `a` pushes toward class 2.
a <- ifelse(missing[, 1], 0, x[, "a"])
k_effect <- c(1, -1, 0, 1.5, -1.5, 0.5, 0)[x[, "k"] + 1]
eta <- 2.5 * cbind(0, 2 * a - x[, "b"] + 0.5 * x[, "d"], sqrt(x[, "c"]) + k_effect + 1.5 * missing[, 1] - 1)
prob <- exp(eta) / rowSums(exp(eta))
y <- apply(prob, 1, function(p) sample(0:2, 1, prob = p))
x[, 1:4][missing] <- NA

train <- 41:n
rows <- x[1:40, ]
set.seed(27)
numeric_cells <- which(!is.na(rows[, 1:4]))
rows[, 1:4][sample(numeric_cells, 12)] <- NA
rows[, 1:4][sample(which(!is.na(rows[, 1:4])), 8)] <- 0
rows[1:8, "k"] <- c(7, 20, 2.6, -0.5, -1, NA, 6.99, -0)

params <- list(num_class = 3L, num_leaves = 4L, learning_rate = 0.3, min_data_in_leaf = 15L,
               min_data_per_group = 10L, cat_smooth = 1, max_cat_to_onehot = 2L,
               num_threads = 1L, deterministic = TRUE, seed = 1L, verbose = -1L)

# The missing types and decision types of every split of a dump.
split_kinds <- function(dump) {
  kinds <- character()
  walk <- function(node) {
    if (is.null(node$split_feature)) return()
    kinds <<- c(kinds, paste(node$decision_type, node$missing_type))
    walk(node$left_child)
    walk(node$right_child)
  }
  for (tree in dump$tree_info) walk(tree$tree_structure)
  unique(kinds)
}

cells <- function(table) {
  text <- ifelse(is.na(table), "NA", sprintf("%.17g", table))
  c(paste(colnames(table), collapse = ","), apply(matrix(text, nrow(table)), 1, paste, collapse = ","))
}

for (case in list(list(type = "multi", objective = "multiclass"),
                  list(type = "ova", objective = "multiclassova", sigmoid = 1.5))) {
  fit_params <- c(params, list(objective = case$objective))
  if (!is.null(case$sigmoid)) fit_params$sigmoid <- case$sigmoid
  booster <- lgb.train(fit_params,
                       lgb.Dataset(x[train, ], label = y[train], params = fit_params,
                                   categorical_feature = "k"),
                       nrounds = 10L)
  dump <- lgb.dump(booster)
  kinds <- split_kinds(jsonlite::fromJSON(dump, simplifyVector = FALSE))
  stopifnot(any(grepl("^<= NaN", kinds)), any(grepl("^==", kinds)))
  writeLines(dump, file.path(out, sprintf("lgb_%s_model.json", case$type)))
  raw <- predict(booster, rows, type = "raw")
  colnames(raw) <- paste0("raw_", 0:2)
  probability <- predict(booster, rows)
  colnames(probability) <- paste0("prob_", 0:2)
  contrib <- predict(booster, rows, type = "contrib")
  colnames(contrib) <- as.vector(sapply(0:2, function(c) {
    c(sprintf("contrib_%d_%d", c, 1:5), sprintf("bias_%d", c))
  }))
  writeLines(cells(cbind(rows, y = y[1:40], raw, probability, contrib)),
             file.path(out, sprintf("lgb_%s_rows.csv", case$type)))
}
