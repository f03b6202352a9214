#!/usr/bin/env bash
# Quick development loop: builds and installs the package into a private
# library and runs testthat (optionally only files matching a filter), then
# the C++ unit tests. Set MIVRA_BUILD_DIR to keep parallel work trees apart.
#   bash tools/dev.sh            # everything
#   bash tools/dev.sh catboost   # testthat files whose name matches "catboost"
set -u
cd "$(dirname "$0")/.."
root=$PWD
B=${MIVRA_BUILD_DIR:-$root/build}
filter=${1:-}
mkdir -p "$B/dev"
rm -f "$B"/dev/mivra_*.tar.gz
(cd "$B/dev" && R CMD build --no-build-vignettes "$root" >build.log 2>&1) || { cat "$B/dev/build.log"; exit 1; }
mkdir -p "$B/dev/lib"
R CMD INSTALL -l "$B/dev/lib" "$B"/dev/mivra_*.tar.gz >"$B/dev/install.log" 2>&1 || { grep -E 'error|Error' -A3 "$B/dev/install.log" | head -60; exit 1; }
NOT_CRAN=true TZ=${TZ:-UTC} Rscript -e "
.libPaths(c('$B/dev/lib', .libPaths())); library(testthat); library(mivra, lib.loc = '$B/dev/lib')
r <- test_dir('tests/testthat', filter = if (nzchar('$filter')) '$filter' else NULL, reporter = 'progress', stop_on_failure = FALSE, load_package = 'none')
" || true
eigen=$(Rscript -e 'cat(system.file("include", package = "RcppEigen"))')
cmake -S tests/cpp -B "$B/cpp" -DEIGEN_INCLUDE="$eigen" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build "$B/cpp" -j2 2>&1 | grep -E 'error|warning: unused' | head -40
(cd "$B/cpp" && ctest --output-on-failure 2>&1 | tail -15)
