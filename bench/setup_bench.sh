#!/usr/bin/env bash
# Installs what the engine benchmarks need beyond the package itself, as Debian
# packages, skipping what is already there: ggplot2 (the diamonds data),
# ranger, randomForest, and xgboost for /usr/bin/python3 (the TreeSHAP yardstick).
set -eu
missing=()
Rscript -e 'quit(status = !requireNamespace("ggplot2", quietly = TRUE))' >/dev/null 2>&1 ||
  missing+=(r-cran-ggplot2)
Rscript -e 'quit(status = !requireNamespace("ranger", quietly = TRUE))' >/dev/null 2>&1 ||
  missing+=(r-cran-ranger)
Rscript -e 'quit(status = !requireNamespace("randomForest", quietly = TRUE))' >/dev/null 2>&1 ||
  missing+=(r-cran-randomforest)
/usr/bin/python3 -c 'import xgboost' >/dev/null 2>&1 || missing+=(python3-xgboost)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "bench dependencies present"
