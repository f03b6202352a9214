#!/usr/bin/env bash
# src/Makevars lists the objects to build one by one; this keeps the list in
# step with the sources: every .cpp under src/ must be listed, and every
# listed object must have its .cpp.
set -u
cd "$(dirname "$0")/../src"
# The names in the OBJECTS assignment, continuation lines included.
listed=$(awk '
  /^[[:space:]]*OBJECTS[[:space:]]*=/ { on = 1; sub(/^[^=]*=/, "") }
  on { line = $0; more = sub(/\\[[:space:]]*$/, "", line); print line; if (!more) on = 0 }
' Makevars | tr -s ' \t' '\n' | sed '/^$/d' | LC_ALL=C sort)
sources=$(find . -name '*.cpp' | sed 's|^\./||; s|\.cpp$|.o|' | LC_ALL=C sort)
status=0
if [ -z "$listed" ]; then
  echo "makevars check: src/Makevars has no OBJECTS list"
  exit 1
fi
missing=$(LC_ALL=C comm -13 <(echo "$listed") <(echo "$sources"))
stale=$(LC_ALL=C comm -23 <(echo "$listed") <(echo "$sources"))
if [ -n "$missing" ]; then
  echo "makevars check: sources missing from OBJECTS in src/Makevars:"
  echo "$missing" | sed 's|\.o$|.cpp|; s|^|  src/|'
  status=1
fi
if [ -n "$stale" ]; then
  echo "makevars check: objects in src/Makevars without a source:"
  echo "$stale" | sed 's|^|  |'
  status=1
fi
[ $status -eq 0 ] && echo "makevars check: the OBJECTS list matches the sources"
exit $status
