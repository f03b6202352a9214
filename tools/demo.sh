#!/usr/bin/env bash
# Installs mivra with its dependencies and runs the example on bundled data;
# the plot of the shares is written to build/demo/rsq_shares.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
mkdir -p build/demo
rm -f build/demo/mivra_*.tar.gz
(cd build/demo && R CMD build --no-build-vignettes ../.. >build.log 2>&1)
R CMD INSTALL build/demo/mivra_*.tar.gz >build/demo/install.log 2>&1 || { tail -30 build/demo/install.log; exit 1; }
MIVRA_DEMO_PNG="$PWD/build/demo/rsq_shares.png" \
  Rscript -e 'source(system.file("scripts", "demo.R", package = "mivra"))'
