# CPU seconds of ranger_model() and randomforest_model() on the default
# 500-tree forests of the diamonds data (10,000 training rows, price ~ the
# other nine columns, cut, color and clarity as the ordered factors they
# are; ranger with num.threads = 1 and seed 1, randomForest with seed 1),
# for one or two builds of mivra side by side.
#
#   MIVRA_LIB=/tmp/lib-new MIVRA_OLD_LIB=/tmp/lib-old Rscript bench/adapters.R
#
# Environment: MIVRA_LIB, the library holding the mivra to measure (default:
# R's libraries); MIVRA_OLD_LIB, optionally a library holding another build
# to compare with (e.g. one built from an earlier commit); REPEATS (default
# 3). Every conversion runs in a fresh Rscript process that loads the saved
# fit (its package loaded beforehand) and times only the conversion call;
# the builds take turns, run after run, so that both see the same load, and
# each figure is the best of REPEATS runs. With two builds the script also says whether they give
# identical models. Prints figures only.

args <- commandArgs(trailingOnly = TRUE)

# Worker: Rscript adapters.R --worker LIB ADAPTER DATA.rds OUT.rds; prints
# "RESULT cpu wall" and saves the model to OUT.rds.
if (length(args) >= 5 && args[[1]] == "--worker") {
  .libPaths(c(args[[2]], .libPaths()))
  suppressPackageStartupMessages(library(mivra, lib.loc = args[[2]]))
  options(cli.progress_show_after = Inf)
  # The fit's package is loaded before the clock starts (loading ranger's
  # namespace alone takes most of a second), as it is in a session that
  # fitted the forest.
  suppressPackageStartupMessages(loadNamespace(if (args[[3]] == "ranger") "ranger" else "randomForest"))
  d <- readRDS(args[[4]])
  convert <- switch(args[[3]],
                    ranger = function() ranger_model(d$ranger, d$train),
                    randomForest = function() randomforest_model(d$randomForest, d$train),
                    stop("unknown adapter ", args[[3]]))
  invisible(gc())
  st <- system.time(model <- convert())
  saveRDS(model, args[[5]], compress = FALSE)
  cat(sprintf("RESULT %.3f %.3f\n", st[["user.self"]] + st[["sys.self"]], st[["elapsed"]]))
  quit(save = "no")
}

for (pkg in c("ggplot2", "ranger", "randomForest")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop(pkg, " is needed; run bash bench/setup_bench.sh", call. = FALSE)
}
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[[1]]))
repeats <- as.integer(Sys.getenv("REPEATS", "3"))
builds <- c(new = Sys.getenv("MIVRA_LIB", ""), old = Sys.getenv("MIVRA_OLD_LIB", ""))
if (!nzchar(builds[["new"]])) builds[["new"]] <- dirname(find.package("mivra"))
builds <- builds[nzchar(builds)]

dia <- as.data.frame(ggplot2::diamonds)
set.seed(1)
train <- dia[sample(nrow(dia), 10000), ]
train_x <- train[setdiff(names(train), "price")]
work <- tempfile("adapters_")
dir.create(work)
fit_cpu <- system.time({
  rg <- ranger::ranger(price ~ ., data = train, num.trees = 500, num.threads = 1, seed = 1)
  set.seed(1)
  rf <- randomForest::randomForest(price ~ ., data = train, ntree = 500)
})[["user.self"]]
data_path <- file.path(work, "fits.rds")
saveRDS(list(ranger = rg, randomForest = rf, train = train_x), data_path, compress = FALSE)

cat(sprintf("mivra forest adapters on diamonds; %s; load average %s\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), readLines("/proc/loadavg", warn = FALSE)))
cat(sprintf("ranger %s, randomForest %s; 10,000 training rows, 9 features, 500 trees\n",
            utils::packageVersion("ranger"), utils::packageVersion("randomForest")))
cat(sprintf("nodes per tree on average: ranger %.0f, randomForest %.0f (fitting took %.0f s CPU)\n",
            mean(lengths(rg$forest$split.values)), mean(rf$forest$ndbigtree), fit_cpu))
for (b in names(builds)) cat(sprintf("  %s: mivra from %s\n", b, builds[[b]]))
cat("\n")

run_worker <- function(lib, adapter, out) {
  res <- system2(file.path(R.home("bin"), "Rscript"),
                 c(script, "--worker", lib, adapter, data_path, out), stdout = TRUE, stderr = TRUE)
  line <- grep("^RESULT ", res, value = TRUE)
  if (!length(line)) stop("worker failed:\n", paste(res, collapse = "\n"), call. = FALSE)
  as.numeric(strsplit(line, " ")[[1]][2:3])
}

rows <- list()
for (adapter in c("ranger", "randomForest")) {
  cpu <- wall <- matrix(Inf, repeats, length(builds), dimnames = list(NULL, names(builds)))
  for (r in seq_len(repeats)) {
    for (b in names(builds)) {
      t <- run_worker(builds[[b]], adapter, file.path(work, sprintf("%s_%s.rds", adapter, b)))
      cpu[r, b] <- t[1]
      wall[r, b] <- t[2]
    }
  }
  for (b in names(builds)) {
    rows[[length(rows) + 1L]] <- data.frame(adapter = adapter, build = b,
                                            cpu_s = min(cpu[, b]), wall_s = min(wall[, b]),
                                            cpu_runs = paste(sprintf("%.2f", cpu[, b]), collapse = " "))
  }
  if (length(builds) == 2L) {
    models <- lapply(names(builds), function(b) readRDS(file.path(work, sprintf("%s_%s.rds", adapter, b))))
    cat(sprintf("%s: the two builds give %s models\n", adapter,
                if (identical(models[[1]], models[[2]])) "identical" else "DIFFERENT"))
  }
}
tab <- do.call(rbind, rows)
cat("\nCPU seconds of the conversion (best of ", repeats, "; all runs in cpu_runs)\n", sep = "")
print(format(tab, digits = 3), row.names = FALSE)
if (length(builds) == 2L) {
  for (adapter in unique(tab$adapter)) {
    s <- tab[tab$adapter == adapter, ]
    cat(sprintf("%s: old / new CPU = %.1f\n", adapter, s$cpu_s[s$build == "old"] / s$cpu_s[s$build == "new"]))
  }
}
unlink(work, recursive = TRUE)
