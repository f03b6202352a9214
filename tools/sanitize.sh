#!/usr/bin/env bash
# Builds the unit binary and the package with AddressSanitizer and UBSan and
# runs both test layers; also checks that a planted out-of-bounds read is
# caught in each layer, so a silent sanitizer cannot pass for a clean run.
set -u
cd "$(dirname "$0")/.."
root=$PWD
B=${MIVRA_BUILD_DIR:-$root/build}
mkdir -p "$B"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_LIB=$(g++ -print-file-name=libasan.so)
passed=0 failed=0
ok() { echo "sanitize: PASS $1"; passed=$((passed + 1)); }
ko() { echo "sanitize: FAIL $1"; failed=$((failed + 1)); }

eigen=$(Rscript -e 'cat(system.file("include", package = "RcppEigen"))')

# 1. Unit binary.
if cmake -S tests/cpp -B "$B/cpp-asan" -DEIGEN_INCLUDE="$eigen" -DMIVRA_SANITIZE=ON >"$B/asan-cmake.log" 2>&1 &&
   cmake --build "$B/cpp-asan" -j2 >>"$B/asan-cmake.log" 2>&1 &&
   (cd "$B/cpp-asan" && ctest --output-on-failure >"$B/asan-ctest.log" 2>&1); then
  ok "unit tests under ASan/UBSan ($(grep -o 'out of [0-9]*' "$B/asan-ctest.log"))"
else
  tail -40 "$B/asan-cmake.log" "$B/asan-ctest.log" 2>/dev/null; ko "unit tests under ASan/UBSan"
fi

# 2. Planted read in plain C++.
g++ $SAN -o "$B/planted_oob" tests/sanitize/planted_oob.cpp
if "$B/planted_oob" >"$B/planted.log" 2>&1; then
  ko "planted C++ out-of-bounds read went unnoticed"
elif grep -q AddressSanitizer "$B/planted.log"; then
  ok "planted C++ out-of-bounds read is caught"
else
  cat "$B/planted.log"; ko "planted C++ read failed without an ASan report"
fi

# 3. The package, built from a fresh tarball with the sanitizer flags.
rm -rf "$B/asan-src" && mkdir -p "$B/asan-src"
(cd "$B/asan-src" && R CMD build --no-build-vignettes "$root" >build.log 2>&1)
tarball=$(ls "$B"/asan-src/mivra_*.tar.gz 2>/dev/null | head -1)
rm -rf "$B/lib-asan" && mkdir -p "$B/lib-asan"
if R_MAKEVARS_USER="$root/tools/sanitize.mk" R CMD INSTALL --no-test-load -l "$B/lib-asan" "$tarball" >"$B/asan-install.log" 2>&1; then
  LD_PRELOAD=$ASAN_LIB Rscript tools/run-testthat.R "$B/lib-asan" >"$B/asan-testthat.log" 2>&1
  rc=$?
  counts=$(grep '^MIVRA_COUNTS' "$B/asan-testthat.log")
  if [ $rc -eq 0 ] && [ -n "$counts" ] && [ "$(echo "$counts" | awk '{print $4}')" = 0 ]; then
    ok "testthat under ASan/UBSan ($(echo "$counts" | awk '{print $3}') tests passed)"
  else
    tail -60 "$B/asan-testthat.log"; ko "testthat under ASan/UBSan"
  fi
else
  tail -40 "$B/asan-install.log"; ko "sanitizer build of the package"
fi

# 4. Planted read reached through .Call in R.
rm -rf "$B/planted-r" && mkdir -p "$B/planted-r" && cp tests/sanitize/planted_oob_r.cpp "$B/planted-r/"
if (cd "$B/planted-r" && R_MAKEVARS_USER="$root/tools/sanitize.mk" R CMD SHLIB -o planted.so planted_oob_r.cpp >shlib.log 2>&1); then
  if LD_PRELOAD=$ASAN_LIB Rscript -e "dyn.load('$B/planted-r/planted.so'); .Call('planted_oob', 6L)" >"$B/planted-r/run.log" 2>&1; then
    ko "planted out-of-bounds read through .Call went unnoticed"
  elif grep -q AddressSanitizer "$B/planted-r/run.log"; then
    ok "planted out-of-bounds read through .Call is caught"
  else
    cat "$B/planted-r/run.log"; ko "planted .Call read failed without an ASan report"
  fi
else
  cat "$B/planted-r/shlib.log"; ko "planted .Call build"
fi

echo "MIVRA_COUNTS sanitize $passed $failed 0"
[ $failed -eq 0 ]
