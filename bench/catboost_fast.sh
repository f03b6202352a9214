#!/usr/bin/env bash
# Fast CatBoost R-squared benchmark (package installed by tools/dev.sh into
# build/dev/lib unless a library is given): times and ratios in one process,
# then each routine alone in its own process under /usr/bin/time -v, whose
# maximum resident size is compared with a process that only sets up the data.
set -eu
cd "$(dirname "$0")/.."
B=${MIVRA_BUILD_DIR:-$PWD/build}
lib=${1:-$B/dev/lib}
Rscript bench/catboost_fast.R "$lib" all
for routine in none fast fast_sd cached; do
  if [ "$routine" = none ]; then
    out=$( { /usr/bin/time -v Rscript -e "invisible(0)" ; } 2>&1 >/dev/null )
    rss=$(echo "$out" | sed -n 's/.*Maximum resident set size (kbytes): //p')
    echo "bare Rscript: max RSS $((rss / 1024)) MB"
    continue
  fi
  out=$( { /usr/bin/time -v Rscript bench/catboost_fast.R "$lib" "$routine" ; } 2>&1 )
  rss=$(echo "$out" | sed -n 's/.*Maximum resident set size (kbytes): //p')
  echo "$out" | grep -E "^$routine "
  echo "  process max RSS: $((rss / 1024)) MB"
done
