#!/usr/bin/env bash
# Installs what building and testing mivra needs, skipping what is there.
# Debian packages only; safe to run again.
set -euo pipefail

# roxygen2 regenerates NAMESPACE and man/ from the sources; gbm, ggplot2,
# future and knitr/rmarkdown/pandoc serve the optional adapters,
# plots, distributed runs and the vignette; callr runs the interrupt test's
# child R session.
# r-cran-caret serves the tests of caret fits.
# python3-xgboost and python3-sklearn regenerate the XGBoost test fixtures (tools/make_xgb_*.py).
debs=(r-base-dev r-cran-roxygen2 r-cran-rcpp r-cran-rcppeigen r-cran-jsonlite r-cran-cli r-cran-testthat r-cran-callr r-cran-ranger r-cran-randomforest r-cran-gbm r-cran-ggplot2 r-cran-future r-cran-knitr r-cran-rmarkdown r-cran-caret pandoc libgtest-dev cmake g++ make python3-xgboost python3-sklearn)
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

# parsnip, workflows, recipes and hardhat serve the tests of tidymodels fits.
# Debian's builds are too old for them, so they come from CRAN, from the
# repository R is set up with (about two minutes to build here).
TZ=${TZ:-UTC} Rscript -e '
need <- c("parsnip", "workflows", "recipes", "hardhat")
miss <- need[!vapply(need, requireNamespace, TRUE, quietly = TRUE)]
if (length(miss)) {
  repos <- getOption("repos")
  if (!length(repos) || any(repos == "@CRAN@")) {
    message("setup: R has no CRAN repository set (options(repos = ...)); cannot install ",
            paste(miss, collapse = ", "))
    quit(status = 1)
  }
  message("setup: installing ", paste(miss, collapse = ", "), " from CRAN")
  install.packages(miss, Ncpus = 2, quiet = TRUE)
}'
# Checked in a new R session: the one that installed them may still hold the
# older versions of their dependencies (rlang, cli) that it had loaded.
TZ=${TZ:-UTC} Rscript -e '
need <- c("parsnip", "workflows", "recipes", "hardhat")
ok <- vapply(need, requireNamespace, TRUE, quietly = TRUE)
if (!all(ok)) {
  message("setup: could not install ", paste(need[!ok], collapse = ", "))
  quit(status = 1)
}'
