#!/usr/bin/env bash
# The numeric cores must build without R: only the entry layer and the
# readers of R lists (files named *_reader.*) may include R or Rcpp headers.
set -u
cd "$(dirname "$0")/.."
bad=$(find src -path src/entry -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print |
  grep -v '_reader\.\(cpp\|h\)$' |
  xargs grep -nE '#[[:space:]]*include[[:space:]]*[<"](R\.h|Rinternals\.h|Rdefines\.h|Rmath\.h|R_ext/|Rcpp|RcppEigen|[^">]*_reader\.h)' 2>/dev/null)
if [ -n "$bad" ]; then
  echo "header check: core files include R headers:"
  echo "$bad"
  exit 1
fi
echo "header check: cores are free of R headers"
# The object list of src/Makevars must name exactly the sources under src/.
bash tools/check-makevars.sh
