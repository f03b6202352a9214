# CPU seconds of mivra_rsq and mivra_shap on diamonds with its factor
# columns (cut, color, clarity) read as factors, against the same models
# fitted on the integer codes of those columns (numeric-only features):
#   ranger, default forest (500 trees), factors split by sets of levels
#     (respect.unordered.factors = "partition") and by re-ordered levels
#     ("order"), against the forest of the codes;
#   xgboost (200 trees, depth 6), factors as categorical features (splits by
#     sets of categories), against the booster of the codes; trained by the
#     R xgboost package, or by Python's xgboost when R's is missing.
# diamonds keeps cut, color and clarity as ordered factors, which ranger
# splits at thresholds on their codes like numbers; they are made unordered
# here so that the factor settings play a part. Response: price; 9 features.
#
#   Rscript bench/diamonds_factors.R
#
# Environment: MIVRA_LIB, a library holding mivra (default: R's libraries);
# N_TRAIN (training rows, default 10000), N_EVAL (rows explained, default
# 1000), TREES (ranger trees, default 500), XGB_TREES (default 200), REPEATS
# (default 3). The mivra calls use threads = 1; figures are CPU seconds, the
# best of REPEATS, of the model's methods (the model is built once, its
# build timed apart), with the factor/codes ratio side by side. Prints
# figures only.

lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(mivra); library(ranger) })
if (!requireNamespace("ggplot2", quietly = TRUE)) {
  stop("ggplot2 (diamonds data) is missing; run bash bench/setup_bench.sh", call. = FALSE)
}
options(cli.progress_show_after = Inf)
env_int <- function(name, default) as.integer(Sys.getenv(name, as.character(default)))
n_train <- env_int("N_TRAIN", 10000)
n_eval <- env_int("N_EVAL", 1000)
n_trees <- env_int("TREES", 500)
xgb_trees <- env_int("XGB_TREES", 200)
repeats <- env_int("REPEATS", 3)

cpu_time <- function(expr) {
  st <- system.time(expr)
  st[["user.self"]] + st[["sys.self"]]
}

# Best CPU seconds of `repeats` runs of expr (evaluated in the caller).
best_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(repeats), function(k) {
    invisible(gc())
    cpu_time(eval(expr, env))
  }, 0))
}

dia <- ggplot2::diamonds
factor_cols <- c("cut", "color", "clarity")
with_factors <- as.data.frame(dia[, c("carat", factor_cols, "depth", "table", "x", "y", "z")])
for (k in factor_cols) with_factors[[k]] <- factor(with_factors[[k]], ordered = FALSE)
with_codes <- with_factors
for (k in factor_cols) with_codes[[k]] <- as.integer(with_codes[[k]])
set.seed(20261217)
idx <- sample(nrow(dia), n_train + n_eval)
train <- idx[seq_len(n_train)]
eval_rows <- idx[n_train + seq_len(n_eval)]
train_y <- dia$price[train]
y <- dia$price[eval_rows]

cat(sprintf("mivra on diamonds with factor columns; %s; load average %s\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), readLines("/proc/loadavg", warn = FALSE)))
cat(sprintf("mivra from %s, ranger %s; %d training rows, %d rows explained, best of %d\n\n",
            find.package("mivra"), utils::packageVersion("ranger"), n_train, n_eval, repeats))

# Times one model: its build, mivra_shap and mivra_rsq; checks that it
# predicts as its fit does.
measure <- function(label, build, x, fit_pred) {
  build_cpu <- cpu_time(model <- build())
  shap_cpu <- best_of(s <- mivra_shap(model, x, threads = 1))
  rsq_cpu <- best_of(r <- mivra_rsq(model, x, y, threads = 1))
  sets <- sum(vapply(model$trees, function(tr) sum(lengths(tr$categories) > 0L), 0))
  data.frame(model = label, set_splits = sets, build_cpu_s = build_cpu, shap_cpu_s = shap_cpu,
             rsq_cpu_s = rsq_cpu,
             max_pred_diff = max(abs(rowSums(s) + attr(s, "baseline") - fit_pred)),
             sum_rsq = sum(r$rsq))
}

show <- function(tab, codes) {
  tab$shap_ratio <- tab$shap_cpu_s / tab$shap_cpu_s[tab$model == codes]
  tab$rsq_ratio <- tab$rsq_cpu_s / tab$rsq_cpu_s[tab$model == codes]
  print(format(tab, digits = 3), row.names = FALSE)
  cat("\n")
}

# ranger: the forest of the codes, and of the factors under "partition" and
# "order".
fit_ranger <- function(data, respect) {
  ranger(x = data[train, ], y = train_y, num.trees = n_trees, seed = 1, num.threads = 1,
         respect.unordered.factors = respect)
}
ranger_pred <- function(fit, data) predict(fit, data[eval_rows, ], num.threads = 1)$predictions
cat(sprintf("== ranger, %d trees (ranger_model(); mivra calls with threads = 1)\n", n_trees))
tab <- NULL
for (case in list(list("codes", with_codes, "ignore"),
                  list("factors, partition", with_factors, "partition"),
                  list("factors, order", with_factors, "order"))) {
  fit <- fit_ranger(case[[2]], case[[3]])
  data <- case[[2]]
  tab <- rbind(tab, measure(case[[1]], function() ranger_model(fit, data[train, ]),
                            data[eval_rows, ], ranger_pred(fit, data)))
}
show(tab, "codes")

# xgboost: the booster of the codes, and of the factors as categorical
# features. xgboost numbers the categories of a factor from 0 (its codes
# minus 1) and is given them so, as numbers, in `x`. Trained by the R
# xgboost package when it is installed, else by Python's xgboost
# (bench/train_xgb_diamonds.py; PYTHON, default /usr/bin/python3).
python <- Sys.getenv("PYTHON", "/usr/bin/python3")
bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[[1]])) else "bench"
})
as_codes <- function(x) {
  for (k in factor_cols) if (is.factor(x[[k]])) x[[k]] <- as.integer(x[[k]]) - 1L
  as.matrix(x)
}
# Trains a booster on `data`; returns the path of its JSON and its
# predictions of the rows explained.
train_xgb <- function(data) {
  path <- tempfile(fileext = ".json")
  if (requireNamespace("xgboost", quietly = TRUE)) {
    dtrain <- xgboost::xgb.DMatrix(data[train, ], label = train_y, nthread = 1)
    params <- list(objective = "reg:squarederror", max_depth = 6, eta = 0.3, nthread = 1,
                   tree_method = "hist")
    booster <- xgboost::xgb.train(params, dtrain, nrounds = xgb_trees)
    xgboost::xgb.save(booster, path)
    return(list(path = path, pred = predict(booster, xgboost::xgb.DMatrix(data[eval_rows, ],
                                                                            nthread = 1))))
  }
  files <- tempfile(c("train", "eval", "pred"), fileext = ".csv")
  on.exit(unlink(files))
  utils::write.csv(cbind(as_codes(data[train, ]), y = train_y), files[1], row.names = FALSE)
  utils::write.csv(as_codes(data[eval_rows, ]), files[2], row.names = FALSE)
  types <- paste(ifelse(vapply(data, is.factor, TRUE), "c", "q"), collapse = "")
  status <- system2(python, c(file.path(bench_dir, "train_xgb_diamonds.py"), files[1], files[2],
                              types, xgb_trees, path, files[3]))
  if (!identical(status, 0L)) stop("training with ", python, " failed")
  list(path = path, pred = scan(files[3], quiet = TRUE))
}
xgb_source <- if (requireNamespace("xgboost", quietly = TRUE)) {
  sprintf("R xgboost %s", utils::packageVersion("xgboost"))
} else if (identical(suppressWarnings(system2(python, c("-c", shQuote("import xgboost")),
                                              stdout = FALSE, stderr = FALSE)), 0L)) {
  sprintf("Python xgboost (%s)", python)
} else NULL
if (!is.null(xgb_source)) {
  cat(sprintf("== xgboost, %d trees of depth 6, trained by %s (xgboost_model() of the saved JSON)\n",
              xgb_trees, xgb_source))
  xgb_case <- function(label, data) {
    fit <- train_xgb(data)
    on.exit(unlink(fit$path))
    measure(label, function() xgboost_model(fit$path), as_codes(data[eval_rows, ]), fit$pred)
  }
  tab <- tryCatch(rbind(xgb_case("codes", with_codes), xgb_case("factors", with_factors)),
                  error = function(e) {
                    cat("xgboost part failed: ", conditionMessage(e), "\n", sep = "")
                    NULL
                  })
  if (!is.null(tab)) show(tab, "codes")
} else {
  cat("== xgboost: neither the R xgboost package nor Python's xgboost is installed; skipped.\n")
}
cat("set_splits: splits by sets of levels; max_pred_diff: |rowSums(shap) + baseline - the\n",
    "fit's prediction| (the xgboost predictions are floats); ratios: factor model / codes.\n",
    sep = "")
