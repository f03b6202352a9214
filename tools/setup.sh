#!/usr/bin/env bash
# Installs what building and testing mivra needs, skipping what is there.
# Debian packages only; safe to run again.
set -euo pipefail

# roxygen2 regenerates NAMESPACE and man/ from the sources; gbm, ggplot2,
# future and knitr/rmarkdown/pandoc serve the optional adapters,
# plots, distributed runs and the vignette; callr runs the interrupt test's
# child R session.
# r-cran-caret serves the tests of caret fits.
# libcurl4-openssl-dev builds the curl package that shapviz needs (below).
# python3-xgboost and python3-sklearn regenerate the XGBoost test fixtures (tools/make_xgb_*.py).
debs=(r-base-dev r-cran-roxygen2 r-cran-rcpp r-cran-rcppeigen r-cran-jsonlite r-cran-cli r-cran-testthat r-cran-callr r-cran-ranger r-cran-randomforest r-cran-gbm r-cran-ggplot2 r-cran-future r-cran-knitr r-cran-rmarkdown r-cran-caret libcurl4-openssl-dev pandoc libgtest-dev cmake g++ make python3-xgboost python3-sklearn)
# tidy and qpdf serve the HTML and PDF checks of R CMD check --as-cran.
debs+=(tidy qpdf)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# testthat may come from CRAN instead of Debian; either will do.
if [[ " ${missing[*]-} " == *" r-cran-testthat "* ]] && Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1; then
  missing=("${missing[@]/r-cran-testthat}")
fi
missing=($(printf '%s\n' "${missing[@]-}" | sed '/^$/d'))
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# From CRAN, from the repository R is set up with, in this order:
# - parsnip, workflows, recipes and hardhat serve the tests of tidymodels
#   fits (Debian's builds are too old for them);
# - mlr3 and mlr3learners those of mlr3 learners;
# - xgboost those of the R package's boosters. Its current release needs a
#   newer R than Debian's, so 1.7.8.1 comes from the repository's archive,
#   after its dependencies; before shapviz, which would otherwise pull the
#   current release;
# - shapviz those of the shapviz method, with knitr: shapviz's dependencies
#   bring a CRAN xfun that Debian's knitr (the vignette, roxygen2) cannot
#   load with;
# - lightgbm those of LightGBM's boosters, read live and from their files.
# On a machine without any of them this builds in about six minutes with two
# jobs (ten minutes of CPU, xgboost and lightgbm nearly four each).
TZ=${TZ:-UTC} MAKEFLAGS=${MAKEFLAGS:--j2} Rscript -e '
have <- function(p) nzchar(system.file(package = p))
repos <- getOption("repos")
steps <- list(
  list(need = c("parsnip", "workflows", "recipes", "hardhat")),
  list(need = c("mlr3", "mlr3learners")),
  list(need = "xgboost", deps = c("data.table", "Matrix", "jsonlite"),
       archive = "src/contrib/Archive/xgboost/xgboost_1.7.8.1.tar.gz"),
  list(need = "shapviz", with = "knitr"),
  list(need = "lightgbm"))
for (step in steps) {
  miss <- step$need[!vapply(step$need, have, TRUE)]
  if (!length(miss)) next
  if (!length(repos) || any(repos == "@CRAN@")) {
    message("setup: R has no CRAN repository set (options(repos = ...)); cannot install ",
            paste(miss, collapse = ", "))
    quit(status = 1)
  }
  message("setup: installing ", paste(miss, collapse = ", "), " from CRAN")
  deps <- step$deps[!vapply(step$deps, have, TRUE)]
  if (length(deps)) install.packages(deps, Ncpus = 2, quiet = TRUE)
  if (is.null(step$archive)) {
    install.packages(c(miss, step$with), Ncpus = 2, quiet = TRUE)
  } else {
    base <- if ("CRAN" %in% names(repos)) repos[["CRAN"]] else repos[[1L]]
    url <- paste0(sub("/+$", "", base), "/", step$archive)
    install.packages(url, repos = NULL, type = "source", quiet = TRUE)
  }
}'
# Checked in a new R session: the one that installed them may still hold the
# older versions of their dependencies (rlang, cli) that it had loaded. knitr
# and roxygen2 are checked too: a CRAN dependency must not have left them
# unable to load.
TZ=${TZ:-UTC} Rscript -e '
need <- c("parsnip", "workflows", "recipes", "hardhat", "mlr3", "mlr3learners", "xgboost",
          "shapviz", "lightgbm", "knitr", "rmarkdown", "roxygen2")
ok <- vapply(need, requireNamespace, TRUE, quietly = TRUE)
if (!all(ok)) {
  message("setup: could not install or load ", paste(need[!ok], collapse = ", "))
  quit(status = 1)
}'
