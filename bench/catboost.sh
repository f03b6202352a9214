#!/usr/bin/env bash
# CatBoost benchmarks: rows per second of both routines (package installed by
# tools/dev.sh into build/dev/lib unless a library is given) and the time
# spent in the leaf terms.
set -eu
cd "$(dirname "$0")/.."
B=${MIVRA_BUILD_DIR:-$PWD/build}
lib=${1:-$B/dev/lib}
mkdir -p "$B/bench"
g++ -std=c++17 -O2 -Isrc -o "$B/bench/leaf_terms_bench" bench/leaf_terms_bench.cpp \
  src/catboost/oblivious_tree.cpp src/catboost/leaf_terms.cpp
"$B/bench/leaf_terms_bench"
Rscript bench/catboost_routines.R "$lib"
