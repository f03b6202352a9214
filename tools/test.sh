#!/usr/bin/env bash
# Runs every test of mivra: the header check, the C++ unit tests, the testthat
# suite on a freshly built and installed package, R CMD check --as-cran on
# the built tarball and the sanitizer run. Ends with
# "N passed, N failed[, N skipped]" and exits non-zero on any failure.
set -u
cd "$(dirname "$0")/.."
root=$PWD
B=${MIVRA_BUILD_DIR:-$root/build}
bash tools/setup.sh || { echo "0 passed, 1 failed"; exit 1; }
mkdir -p "$B"
passed=0 failed=0 skipped=0
add() { passed=$((passed + $1)); failed=$((failed + $2)); skipped=$((skipped + $3)); }
counts_from() { grep '^MIVRA_COUNTS' "$1" | tail -1 | awk '{print $3, $4, $5}'; }

echo "== header check"
if bash tools/check-headers.sh; then add 1 0 0; else add 0 1 0; fi

echo "== C++ unit tests"
eigen=$(Rscript -e 'cat(system.file("include", package = "RcppEigen"))')
if cmake -S tests/cpp -B "$B/cpp" -DEIGEN_INCLUDE="$eigen" -DCMAKE_BUILD_TYPE=Release >"$B/cmake.log" 2>&1 &&
   cmake --build "$B/cpp" -j2 >>"$B/cmake.log" 2>&1; then
  (cd "$B/cpp" && ctest --output-on-failure 2>&1) | tee "$B/ctest.log" | tail -3
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$B/ctest.log")
  nfail=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$B/ctest.log")
  if [ -n "$total" ]; then add $((total - nfail)) "$nfail" 0; else add 0 1 0; fi
else
  tail -40 "$B/cmake.log"; echo "C++ unit tests: build failed"; add 0 1 0
fi

echo "== package build and testthat"
rm -rf "$B/pkg" "$B/lib" && mkdir -p "$B/pkg" "$B/lib"
# The tarball is built with its vignette, as a release is. The installation
# keeps the symbol tables of the objects for the compiled-code check below.
if (cd "$B/pkg" && R CMD build "$root" >build.log 2>&1) &&
   tarball=$(ls "$B"/pkg/mivra_*.tar.gz) &&
   _R_SHLIB_BUILD_OBJECTS_SYMBOL_TABLES_=TRUE R CMD INSTALL -l "$B/lib" "$tarball" \
     >"$B/install.log" 2>&1; then
  Rscript tools/run-testthat.R "$B/lib" 2>&1 | tee "$B/testthat.log" | grep -v '^MIVRA_COUNTS' | tail -30
  c=$(counts_from "$B/testthat.log")
  if [ -n "$c" ]; then add $c; else echo "testthat did not finish"; add 0 1 0; fi

  echo "== R CMD check"
  # The CRAN checks on the tarball. The check reuses the installation above
  # and judges its log (compiler warnings included), so the package is not
  # compiled again. Suggests that are not installed are not forced and the
  # PDF manual is skipped without LaTeX. Nothing is looked up on the network:
  # no remote incoming checks, clock or cross-reference look-ups, and the
  # check's R session sees an empty local repository instead of CRAN, for
  # its dependency-cycle check (an empty package index) and its
  # orphaned-package check (an empty package table).
  manual=
  command -v pdflatex >/dev/null 2>&1 || manual=--no-manual
  repo="$B/no-repo"
  mkdir -p "$repo/src/contrib" "$repo/web/packages" && : >"$repo/src/contrib/PACKAGES"
  Rscript -e 'saveRDS(data.frame(Package = character(), Maintainer = character()),
                      commandArgs(TRUE)[1])' "$repo/web/packages/packages.rds"
  echo "options(repos = c(CRAN = 'file://$repo'))" >"$B/check-profile.R"
  (cd "$B/pkg" && R_PROFILE_USER="$B/check-profile.R" _R_CHECK_FORCE_SUGGESTS_=false \
     _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
     _R_CHECK_XREFS_USE_ALIASES_FROM_CRAN_=false \
     R CMD check --as-cran $manual --install="check:$B/install.log" --library="$B/lib" \
     "$tarball" >check.log 2>&1)
  status=$(grep '^Status:' "$B/pkg/check.log")
  echo "R CMD check: ${status:-no status}"
  # Each NOTE with its explanation (up to the next check).
  awk '/\.\.\. NOTE/ { show = 1; print; next } /^\* / { show = 0 } show' "$B/pkg/check.log" | head -40
  if [ -n "$status" ] && ! echo "$status" | grep -qE 'ERROR|WARNING'; then
    add 1 0 0
  elif [ -z "$status" ]; then
    tail -20 "$B/pkg/check.log"; add 0 1 0
  else
    grep -B2 -A12 -E '\.\.\. (ERROR|WARNING)' "$B/pkg/check.log" | head -80; add 0 1 0
  fi
else
  tail -40 "$B/pkg/build.log" "$B/install.log" 2>/dev/null; echo "package build failed"; add 0 1 0
fi

echo "== sanitizer run"
bash tools/sanitize.sh 2>&1 | tee "$B/sanitize.log" | grep -v '^MIVRA_COUNTS'
c=$(counts_from "$B/sanitize.log")
if [ -n "$c" ]; then add $c; else add 0 1 0; fi

line="$passed passed, $failed failed"
[ "$skipped" -gt 0 ] && line="$line, $skipped skipped"
echo "$line"
[ "$failed" -eq 0 ]
