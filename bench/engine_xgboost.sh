#!/usr/bin/env bash
# The general-tree engine against xgboost's TreeSHAP on XGBoost models of
# synthetic data: trains the models into a temporary directory, then prints
# CPU seconds of xgboost pred_contribs (1 thread), mivra_shap and mivra_rsq
# (1 and 2 threads) side by side.
#
#   bash bench/engine_xgboost.sh
#
# Environment: MIVRA_LIB (library holding mivra; default R's libraries),
# ENGINE_BENCH_DIR (reuse models written there before instead of training
# into a fresh temporary directory), D8_ROWS, REPEATS (see engine_xgboost.R).
set -eu
cd "$(dirname "$0")/.."
bash bench/setup_bench.sh
dir=${ENGINE_BENCH_DIR:-}
if [ -z "$dir" ]; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
fi
if [ ! -f "$dir/d4_p20.json" ]; then
  /usr/bin/python3 bench/make_engine_models.py "$dir"
fi
Rscript bench/engine_xgboost.R "$dir"
