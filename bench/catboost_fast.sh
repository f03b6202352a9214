#!/usr/bin/env bash
# Fast CatBoost R-squared benchmark (package installed by tools/dev.sh into
# build/dev/lib unless a library is given): times and ratios in one process,
# then each routine alone in its own process under /usr/bin/time -v, whose
# maximum resident size is compared with a process that only sets up the data;
# last the same comparison on the plain C++ core, without R.
set -eu
cd "$(dirname "$0")/.."
B=${MIVRA_BUILD_DIR:-$PWD/build}
lib=${1:-$B/dev/lib}
Rscript bench/catboost_fast.R "$lib" all
base=0
for routine in setup fast fast_sd cached; do
  out=$( { /usr/bin/time -v Rscript bench/catboost_fast.R "$lib" "$routine" ; } 2>&1 )
  rss=$(echo "$out" | sed -n 's/.*Maximum resident set size (kbytes): //p')
  if [ "$routine" = setup ]; then
    base=$rss
    echo "setup only: process max RSS $((rss / 1024)) MB"
    continue
  fi
  echo "$out" | grep -E "^$routine "
  echo "  process max RSS $((rss / 1024)) MB, $(((rss - base) / 1024)) MB above setup only"
done
mkdir -p "$B/bench"
eigen=$(Rscript -e 'cat(system.file("include", package = "RcppEigen"))')
g++ -std=c++17 -O2 -w -Isrc -I"$eigen" -o "$B/bench/fast_r2_bench" bench/fast_r2_bench.cpp \
  src/catboost/oblivious_tree.cpp src/catboost/leaf_terms.cpp src/catboost/leaf_cache.cpp \
  src/catboost/routing_plan.cpp src/catboost/block_routing.cpp src/catboost/fast_r2.cpp \
  src/catboost/r2_leaf_cached.cpp
"$B/bench/fast_r2_bench"
