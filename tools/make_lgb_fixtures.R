# Trains small LightGBM boosters, one per missing type that LightGBM gives
# its numerical splits, one with categorical splits and one binary
# classifier, and writes under tests/testthat/fixtures/:
#   lgb_<type>_model.json  the booster's JSON dump (lgb.dump())
#   lgb_<type>_rows.csv    rows explained: the features, then y, LightGBM's
#                          prediction (the raw score for the binary model)
#                          and its TreeSHAP values (predict(type =
#                          "contrib"); the last one, "bias", is the expected
#                          value)
# for <type>:
#   none  trained on data without missing values (missing type "None"); the
#         rows explained have missing values, which LightGBM reads as 0;
#         named features
#   nan   trained with missing values (missing type "NaN"); unnamed features
#         (LightGBM calls them Column_0, ...)
#   zero  trained with zero_as_missing = TRUE (missing type "Zero") on
#         non-negative data with many exact zeros; named features
#   cat   regression with three categorical features (categorical_feature):
#         k with codes 0..9 but 3, 6, 8 (sets of several categories), g with
#         codes up to 40 (sets beyond one 32-bit word) and h with three codes
#         (LightGBM splits it one category against the rest); the rows
#         explained add categories never seen, fractions, negative values
#         (also between -1 and 0), huge values and missing values
#   binary  objective "binary" trained with missing values; y is 0/1
# Numbers are written with 17 significant digits, which R reads back exactly.
#
#   Rscript tools/make_lgb_fixtures.R      (from the package root; needs lightgbm)

library(lightgbm)

out <- file.path("tests", "testthat", "fixtures")
stopifnot(dir.exists(out))

simulate <- function(n, seed) {
  set.seed(seed)
  x <- cbind(a = round(rnorm(n), 2), b = round(runif(n, -1, 1), 2), c = rexp(n),
             d = sample(0:4, n, replace = TRUE), e = round(rnorm(n), 1))
  y <- 2 * x[, "a"] + ifelse(x[, "b"] > 0, 1, -1) + sqrt(x[, "c"]) + 0.5 * x[, "d"] +
    x[, "a"] * x[, "e"] + rnorm(n, sd = 0.3)
  list(x = x, y = y)
}

params <- list(objective = "regression", num_leaves = 6L, learning_rate = 0.2,
               min_data_in_leaf = 10L, num_threads = 1L, deterministic = TRUE, seed = 1L,
               verbose = -1L)

write_fixture <- function(type, booster, x, y) {
  writeLines(lgb.dump(booster), file.path(out, sprintf("lgb_%s_model.json", type)))
  contrib <- predict(booster, x, type = "contrib")
  colnames(contrib) <- c(paste0("contrib_", seq_len(ncol(x))), "bias")
  table <- cbind(x, y = y, pred = predict(booster, x, type = "raw"), contrib)
  if (is.null(colnames(x))) colnames(table)[seq_len(ncol(x))] <- paste0("x", seq_len(ncol(x)))
  cells <- ifelse(is.na(table), "NA", sprintf("%.17g", table))
  lines <- c(paste(colnames(table), collapse = ","),
             apply(matrix(cells, nrow(table)), 1, paste, collapse = ","))
  writeLines(lines, file.path(out, sprintf("lgb_%s_rows.csv", type)))
}

# Rows explained: 40 held-out rows with some values missing or zero.
held_out <- function(x, seed) {
  set.seed(seed)
  rows <- x[seq_len(40), , drop = FALSE]
  rows[sample(length(rows), 20)] <- NA
  rows[sample(length(rows), 10)] <- 0
  rows
}

d <- simulate(340, 1)
train <- seq(41, 340)
booster <- lgb.train(params, lgb.Dataset(d$x[train, ], label = d$y[train], params = params),
                     nrounds = 20L)
write_fixture("none", booster, held_out(d$x, 2), d$y[1:40])

d <- simulate(340, 3)
x <- unname(d$x)
x[sample(length(x), round(0.1 * length(x)))] <- NA
booster <- lgb.train(params, lgb.Dataset(x[train, ], label = d$y[train], params = params),
                     nrounds = 20L)
write_fixture("nan", booster, held_out(x, 4), d$y[1:40])

# Non-negative features that are 0 in about a third of the rows, with a
# response increasing in each. LightGBM picks the side of 0 and missing
# values at each split by gain, which often contradicts the threshold (0 sent
# right of a split at 0.7); such splits are refused. The seed is one where
# every split sends them where the threshold sends 0, as checked below.
set.seed(10)
x <- matrix(pmax(0, round(rnorm(340 * 4, 0.4), 2)), 340, 4,
            dimnames = list(NULL, c("p", "q", "r", "s")))
y <- 2 * sqrt(x[, "p"]) + x[, "q"] + ifelse(x[, "r"] > 0.5, 1, 0) + x[, "p"] * x[, "s"] +
  rnorm(340, sd = 0.2)
zero_params <- c(params, list(zero_as_missing = TRUE))
booster <- lgb.train(zero_params, lgb.Dataset(x[train, ], label = y[train], params = zero_params),
                     nrounds = 20L)
contradicting <- function(node) {
  if (is.null(node$split_feature)) return(0)
  side <- if (isTRUE(node$default_left)) node$threshold < -1e-35 else node$threshold > 1e-35
  side + contradicting(node$left_child) + contradicting(node$right_child)
}
dump <- jsonlite::fromJSON(lgb.dump(booster), simplifyVector = FALSE)
stopifnot(sum(sapply(dump$tree_info, function(t) contradicting(t$tree_structure))) == 0)
write_fixture("zero", booster, held_out(x, 6), y[1:40])

# Categorical features: codes with gaps, effects that no threshold on the
# codes orders.
set.seed(11)
n <- 600
k_codes <- c(0, 1, 2, 4, 5, 7, 9)
g_codes <- c(0, 3, 7, 12, 20, 31, 33, 38, 40)
x <- cbind(a = round(rnorm(n), 2), k = sample(k_codes, n, replace = TRUE),
           g = sample(g_codes, n, replace = TRUE), h = sample(0:2, n, replace = TRUE),
           b = round(runif(n), 2))
k_effect <- c(1.5, -1, 0.5, 2, -2, 0, 1)[match(x[, "k"], k_codes)]
g_effect <- c(0, 1, -1, 1, 0, -1, 1, 0, -1)[match(x[, "g"], g_codes)]
y <- x[, "a"] + k_effect + g_effect + (x[, "h"] == 1) + x[, "b"] + rnorm(n, sd = 0.2)
cat_params <- c(params, list(min_data_per_group = 5L, cat_smooth = 1, cat_l2 = 1,
                             max_cat_to_onehot = 4L))
train <- 41:n
booster <- lgb.train(cat_params,
                     lgb.Dataset(x[train, ], label = y[train], params = cat_params,
                                 categorical_feature = c("k", "g", "h")),
                     nrounds = 20L)
rows <- x[1:40, ]
hostile <- rbind(
  c(0.1, 3, 0, 0, 0.5),      # categories never seen: 3, 6, 8, 1000, 41
  c(0.1, 6, 41, 1, 0.5),
  c(0.1, 8, 1000, 2, 0.5),
  c(-0.2, 2.7, 12.5, 1.9, 0.5),   # fractions: cut to 2, 12, 1
  c(0.3, -0.5, -0.9, -0.2, 0.5),  # between -1 and 0: category 0
  c(0.3, -1, -3, -1.5, 0.5),      # negative: right
  c(0.3, NA, NA, NA, 0.5),        # missing: right
  c(0.3, 1e10, 2^31, 2^40, 0.5),  # beyond any int
  c(0.3, -0, 40, 5, 0.5),
  c(0.3, 9.999, 39.5, 0.999, 0.5))
rows <- rbind(rows, hostile)
write_fixture("cat", booster, rows, c(y[1:40], rep(0, nrow(hostile))))

# A binary classifier trained with missing values.
set.seed(12)
n <- 500
x <- cbind(u = round(rnorm(n), 2), v = round(runif(n, -1, 1), 2), w = rexp(n),
           z = sample(0:3, n, replace = TRUE))
x[sample(length(x), round(0.1 * length(x)))] <- NA
eta <- 1.5 * ifelse(is.na(x[, "u"]), 0.5, x[, "u"]) - 2 * (x[, "v"] %in% NA | x[, "v"] > 0.3) +
  ifelse(is.na(x[, "w"]), 0, sqrt(x[, "w"])) + 0.3 * ifelse(is.na(x[, "z"]), 0, x[, "z"])
y <- as.numeric(runif(n) < plogis(eta))
binary_params <- utils::modifyList(params, list(objective = "binary"))
train <- 41:n
booster <- lgb.train(binary_params, lgb.Dataset(x[train, ], label = y[train], params = binary_params),
                     nrounds = 20L)
write_fixture("binary", booster, held_out(x, 13), y[1:40])
