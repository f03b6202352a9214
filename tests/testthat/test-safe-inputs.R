# Inputs that used to give wrong numbers or be ignored without a word: a
# named x for a model without names, forests without their training data,
# and misspelt options.

# The XGBoost fixture with its feature names taken out, as a booster trained
# on a bare array saves it.
unnamed_xgb <- function() {
  text <- paste(readLines(fixture("xgb_na_model.json"), warn = FALSE), collapse = "\n")
  stripped <- sub('"feature_names":\\[[^]]*\\]', '"feature_names":[]', text)
  stopifnot(!identical(stripped, text))
  xgboost_model(stripped)
}

safe_models <- function() {
  x <- read_fixture_matrix("xgb_na_x.csv")[1:40, ]
  list2 <- list(children_left = c(1, 3, 5, -1, -1, -1, -1),
                children_right = c(2, 4, 6, -1, -1, -1, -1),
                feature = c(0, 1, 0, -1, -1, -1, -1), threshold = c(0.5, 0.2, 0.8, 0, 0, 0, 0),
                value = c(0, 0, 0, 1, -2, 3, 0.5), cover = c(10, 6, 4, 2, 4, 1, 3))
  set.seed(4)
  lx <- cbind(a = round(runif(40), 1), b = round(runif(40), 1))
  list(xgboost = list(model = unnamed_xgb(), x = x, y = read_fixture_matrix("xgb_na_y.csv")[1:40, 1]),
       list = list(model = general_trees_model(list(list2), n_features = 2, base_score = 0.1),
                   x = lx, y = rnorm(40)))
}

# Every verb, as a function of the model, x, y and further options.
verbs <- list(
  predict = function(m, x, y, ...) predict(m, x, ...),
  mivra_shap = function(m, x, y, ...) mivra_shap(m, x, ...),
  mivra_loss = function(m, x, y, ...) mivra_loss(m, x, y, ...),
  mivra_rsq = function(m, x, y, ...) mivra_rsq(m, x, y, ...)$rsq
)

test_that("a named x for a model without feature names is refused unless by_position = TRUE", {
  for (case in names(safe_models())) {
    d <- safe_models()[[case]]
    expect_false(d$model$named_features)
    p <- ncol(d$x)
    shuffled <- d$x[, rev(seq_len(p))]
    as_frame <- as.data.frame(d$x)
    for (verb in names(verbs)) {
      f <- verbs[[verb]]
      info <- paste(case, verb)
      # Columns in another order would be read by position: refused, for a
      # matrix and a data frame alike, with the way out in the message.
      expect_error(f(d$model, shuffled, d$y), "no feature names of its own.*by_position = TRUE",
                   info = info)
      expect_error(f(d$model, as_frame, d$y), "no feature names of its own", info = info)
      # Asked for, position matching gives what the unnamed matrix gives.
      by_pos <- f(d$model, d$x, d$y, by_position = TRUE)
      expect_equal(unname(by_pos), unname(f(d$model, unname(d$x), d$y)), info = info)
      # (A data frame's TreeSHAP values keep its columns as feature values.)
      expect_equal(unname(f(d$model, as_frame, d$y, by_position = TRUE)), unname(by_pos),
                   ignore_attr = "feature_values", info = info)
      # The model's own (invented) names in their order are no ambiguity;
      # in another order they are refused like any other names.
      own <- d$x
      colnames(own) <- d$model$feature_names
      expect_equal(unname(f(d$model, own, d$y)), unname(by_pos), info = info)
      expect_error(f(d$model, own[, rev(seq_len(p))], d$y), "no feature names of its own",
                   info = info)
    }
    expect_error(predict(d$model, d$x[, -1, drop = FALSE], by_position = TRUE),
                 sprintf("has %d columns but the model uses %d features", p - 1, p))
  }
  m <- safe_models()$list$model
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1)) {
    expect_error(predict(m, unname(safe_models()$list$x), by_position = bad),
                 "`by_position` must be TRUE or FALSE", info = deparse1(bad))
  }
})

test_that("list models with feature names match x by name; by_position = TRUE ignores names", {
  d <- safe_models()$list
  tree <- d$model$trees
  named_gen <- general_trees_model(tree, n_features = 2, base_score = 0.1,
                                   feature_names = c("a", "b"))
  sym_tree <- list(children_left = c(1, -1, -1), children_right = c(2, -1, -1),
                   feature = c(1, 0, 0), threshold = c(0.45, 0, 0), n_node_samples = c(10, 4, 6),
                   value = c(0, -1, 2), max_depth = 1, node_count = 3)
  named_sym <- symmetric_trees_model(list(sym_tree), n_features = 2, feature_names = c("a", "b"))
  swapped <- cbind(extra = 7, d$x[, c("b", "a")])
  renamed <- d$x
  colnames(renamed) <- c("u", "v")
  for (m in list(named_gen, named_sym)) {
    expect_true(m$named_features)
    for (verb in names(verbs)) {
      f <- verbs[[verb]]
      ref <- f(m, d$x, d$y)
      # Columns found by name, whatever their order and extra columns.
      expect_equal(f(m, swapped, d$y), ref, info = verb)
      # Names of x not those of the model: refused, unless taken by position.
      expect_error(f(m, renamed, d$y), "lacks the model's feature column\\(s\\): a, b", info = verb)
      expect_equal(unname(f(m, renamed, d$y, by_position = TRUE)), unname(ref), info = verb)
    }
  }
})

forest_fits <- function() {
  d <- datasets::airquality[stats::complete.cases(datasets::airquality), ]
  x <- as.matrix(d[, c("Solar.R", "Wind", "Temp", "Month", "Day")])
  fits <- list()
  if (requireNamespace("ranger", quietly = TRUE)) {
    fits$ranger <- ranger::ranger(x = x, y = d$Ozone, num.trees = 5, max.depth = 4, seed = 2,
                                  num.threads = 1)
  }
  if (requireNamespace("randomForest", quietly = TRUE)) {
    set.seed(2)
    fits$randomForest <- randomForest::randomForest(x, d$Ozone, ntree = 5, maxnodes = 8)
  }
  list(fits = fits, x = x, y = d$Ozone)
}

test_that("forest fits need train_x, and pass threads and by_position on", {
  ff <- forest_fits()
  if (!length(ff$fits)) skip("neither ranger nor randomForest is installed")
  x <- ff$x
  rows <- 1:30
  adapters <- list(ranger = ranger_model, randomForest = randomforest_model)
  for (engine in names(ff$fits)) {
    fit <- ff$fits[[engine]]
    m <- adapters[[engine]](fit, x)
    for (verb in c("mivra_shap", "mivra_loss", "mivra_rsq")) {
      f <- verbs[[verb]]
      info <- paste(engine, verb)
      expect_error(f(fit, x[rows, ], ff$y[rows]), "`train_x` is missing: a .* fit needs the data",
                   info = info)
      ref <- f(m, x[rows, ], ff$y[rows])
      expect_equal(f(fit, x[rows, ], ff$y[rows], train_x = x, threads = 1), ref, info = info)
      renamed <- x[rows, ]
      colnames(renamed) <- paste0("v", seq_len(ncol(x)))
      expect_equal(unname(f(fit, renamed, ff$y[rows], train_x = x, by_position = TRUE)),
                   unname(ref), info = info)
    }
    expect_error(adapters[[engine]](fit), "`train_x` is missing")
  }
})

test_that("unknown arguments are refused by name", {
  d <- safe_models()$list
  m <- d$model
  x <- unname(d$x)
  cases <- list(
    list(quote(mivra_rsq(m, x, d$y, trainx = x)), "Unknown argument\\(s\\): `trainx`\\."),
    list(quote(mivra_shap(m, x, thread = 2)), "Unknown argument\\(s\\): `thread`\\."),
    list(quote(mivra_loss(m, x, d$y, bypos = TRUE, nthreads = 1)),
         "Unknown argument\\(s\\): `bypos`, `nthreads`\\."),
    list(quote(mivra_shap(m, x, 2)), "Unknown argument\\(s\\): an unnamed argument `2`"),
    list(quote(predict(m, x, threads = 2)), "Unknown argument\\(s\\): `threads`\\. predict\\(\\)")
  )
  ff <- forest_fits()
  if (!is.null(ff$fits$ranger)) {
    fit <- ff$fits$ranger
    fx <- ff$x
    cases <- c(cases, list(
      # the misspelling is named, not reported as a missing train_x
      list(quote(mivra_shap(fit, fx, trainx = fx)), "Unknown argument\\(s\\): `trainx`\\."),
      list(quote(mivra_rsq(fit, fx, ff$y, train_x = fx, num.threads = 1)),
           "Unknown argument\\(s\\): `num.threads`\\.")
    ))
  }
  if (!is.null(ff$fits$randomForest)) {
    fit_rf <- ff$fits$randomForest
    fx <- ff$x
    cases <- c(cases, list(
      list(quote(mivra_loss(fit_rf, fx, ff$y, train = fx, by.position = TRUE)),
           "Unknown argument\\(s\\): `by.position`\\.")
    ))
  }
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse1(case[[1]]))
  }
  # The accepted options still work.
  expect_equal(mivra_shap(m, x, threads = 1, by_position = TRUE), mivra_shap(m, x))
})

test_that("an x that is already the model's matrix is read in place, never copied", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
  set.seed(3)
  x <- matrix(rnorm(50 * model$n_features), 50, dimnames = list(NULL, model$feature_names))
  y <- rnorm(50)
  tracemem(x)
  on.exit(untracemem(x))
  copies <- capture.output({
    s <- mivra_shap(model, x, threads = 1)
    r <- mivra_rsq(model, x, y, threads = 1)
  })
  expect_false(any(grepl("tracemem", copies)))
  expect_identical(attr(s, "x"), x)
})

test_that("mivra_shap and mivra_loss allocate their n x p results once", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  model <- xgboost_model(system.file("extdata", "diabetes_xgb.json", package = "mivra"))
  n <- 20000
  set.seed(4)
  x <- matrix(rnorm(n * model$n_features), n, dimnames = list(NULL, model$feature_names))
  y <- rnorm(n)
  result_bytes <- n * model$n_features * 8
  log <- tempfile()
  on.exit(unlink(log))
  utils::Rprofmem(log, threshold = result_bytes)
  s <- mivra_shap(model, x, threads = 1)
  l <- mivra_loss(model, x, y, threads = 1)  # its pilot run and the default method "auto"
  utils::Rprofmem(NULL)
  sizes <- as.numeric(regmatches(readLines(log), regexpr("^[0-9]+(?= :)", readLines(log), perl = TRUE)))
  # One matrix for each: the values are written where they are returned, and
  # names and attributes are added without a copy.
  expect_equal(sum(sizes >= result_bytes), 2)
  expect_equal(dimnames(s), list(NULL, model$feature_names))
  expect_equal(colSums(l), mivra_rsq(model, x, y, threads = 1)$loss_sum)
})
