# CPU seconds of converting a 500-tree ranger forest fitted through a
# framework (caret train, parsnip model_fit, a workflow with a formula, an
# mlr3 learner) on 5,000 rows of diamonds (price ~ the other nine columns),
# against the ranger fit passed directly (ranger::ranger on the same data
# frame). Each framework's figure is set beside its engine fit converted
# directly on the columns the framework gave it, which separates the
# framework's own part (preparing train_x, reading its record) from the
# forest's (counting covers, which depends on the forest the columns grew).
#
#   MIVRA_LIB=build/dev/lib Rscript bench/frameworks.R
#
# Environment: MIVRA_LIB, the library holding the mivra to measure (default:
# R's libraries); REPEATS (default 3). All fits use one thread and seed 1;
# frameworks that are not installed are left out. Prints figures only.

lib <- Sys.getenv("MIVRA_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(mivra))
options(cli.progress_show_after = Inf)
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                             value = TRUE)[[1]])))
source(file.path(script_dir, "cpu_time.R"))
repeats <- as.integer(Sys.getenv("REPEATS", "3"))
options(width = 150)
for (pkg in c("ggplot2", "ranger")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop(pkg, " is needed", call. = FALSE)
}
have <- function(pkgs) all(vapply(pkgs, requireNamespace, TRUE, quietly = TRUE))

dia <- as.data.frame(ggplot2::diamonds)
set.seed(1)
train <- dia[sample(nrow(dia), 5000), ]
train_x <- train[setdiff(names(train), "price")]
trees <- 500

# Each case: the fit, how it is converted, and its engine fit with the
# columns that fit saw.
cases <- list()
direct <- ranger::ranger(price ~ ., data = train, num.trees = trees, num.threads = 1, seed = 1)
cases$ranger <- list(fit = direct, convert = function(f) as_mivra_model(f, train_x = train_x),
                     engine = direct)
if (have("caret")) {
  fit <- caret::train(price ~ ., data = train, method = "ranger",
                      trControl = caret::trainControl(method = "none"),
                      tuneGrid = data.frame(mtry = 3, splitrule = "variance", min.node.size = 5),
                      num.trees = trees, num.threads = 1, seed = 1)
  cases$`caret train (formula)` <- list(fit = fit, convert = function(f) as_mivra_model(f),
                                        engine = fit$finalModel)
}
if (have(c("parsnip", "workflows"))) {
  parsnip_model <- parsnip::set_engine(parsnip::rand_forest(mode = "regression", trees = trees), "ranger",
                              num.threads = 1, seed = 1)
  fit <- parsnip::fit(parsnip_model, price ~ ., data = train)
  cases$`parsnip model_fit` <- list(fit = fit,
                                    convert = function(f) as_mivra_model(f, train_x = train_x),
                                    engine = fit$fit)
  wf <- parsnip::fit(workflows::add_model(workflows::add_formula(workflows::workflow(),
                                                                 price ~ .), parsnip_model), data = train)
  cases$`workflow (formula)` <- list(fit = wf, convert = function(f) as_mivra_model(f),
                                     engine = workflows::extract_fit_engine(wf))
}
if (have(c("mlr3", "mlr3learners"))) {
  task <- mlr3::as_task_regr(train, target = "price")
  learner <- mlr3::lrn("regr.ranger", num.trees = trees, num.threads = 1, seed = 1)
  learner$train(task)
  engine <- learner$model
  if (!inherits(engine, "ranger")) engine <- engine$model
  cases$`mlr3 learner` <- list(fit = learner,
                               convert = function(f) as_mivra_model(f, train_x = train_x),
                               engine = engine)
}

cat(sprintf("mivra conversion of framework fits; %s; load average %s\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), readLines("/proc/loadavg", warn = FALSE)))
cat(sprintf("ranger %s; diamonds, %d training rows, 9 predictors, %d trees, one thread\n\n",
            utils::packageVersion("ranger"), nrow(train), trees))
rows <- list()
for (name in names(cases)) {
  case <- cases[[name]]
  framework <- cpu_best(case$convert(case$fit), repeats)
  model <- framework$value
  # The columns the engine fit saw: train_x prepared as the framework
  # prepares it (what the framework's conversion hands to ranger_model()).
  seen <- if (is.null(model$prepare_x)) train_x else model$prepare_x(train_x, "train_x")
  engine <- cpu_best(ranger_model(case$engine, seen), repeats)
  same <- identical(predict(engine$value, seen), predict(model, train_x))
  rows[[name]] <- data.frame(fit = name, columns = ncol(seen),
                             nodes = round(mean(lengths(case$engine$forest$split.values))),
                             convert_s = framework$cpu, engine_s = engine$cpu,
                             vs_ranger = NA_real_, same_predictions = same)
}
tab <- do.call(rbind, rows)
tab$vs_ranger <- tab$convert_s / tab$convert_s[tab$fit == "ranger"]
cat("CPU seconds, best of ", repeats, ": convert_s = as_mivra_model() of the fit; engine_s = ",
    "ranger_model() of its engine fit on the columns it saw; vs_ranger = convert_s / that of ",
    "the ranger fit passed directly\n", sep = "")
print(format(tab, digits = 3), row.names = FALSE)
