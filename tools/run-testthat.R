# Runs the testthat suite against the package installed in the library given
# as the first argument and prints one machine-readable count line.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
.libPaths(c(lib, .libPaths()))
Sys.setenv(NOT_CRAN = "true")  # a development run: the tests skipped on CRAN run too
# A time zone of its own, so that packages loaded by the tests do not ask the
# system for one (which warns where there is no systemd).
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
suppressPackageStartupMessages({
  library(testthat)
  library(mivra, lib.loc = lib)
})
res <- testthat::test_dir("tests/testthat", reporter = "progress", stop_on_failure = FALSE,
                          load_package = "none")
df <- as.data.frame(res)
failed <- sum(df$failed > 0 | df$error)
skipped <- sum(df$skipped & !(df$failed > 0 | df$error))
passed <- nrow(df) - failed - skipped
cat(sprintf("MIVRA_COUNTS testthat %d %d %d\n", passed, failed, skipped))
