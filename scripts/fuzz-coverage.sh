#!/usr/bin/env bash
# Prints the final coverage line libFuzzer wrote for each fuzz target of the last CTest run in a
# fuzz build ("cov" counts the code edges reached, "ft" the features). Usage:
#   fuzz-coverage.sh [BUILD_DIR]      (default build/fuzz)
set -euo pipefail
build=${1:-build/fuzz}
log="$build/Testing/Temporary/LastTest.log"
[ -r "$log" ] || { echo "no test log at $log" >&2; exit 1; }
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3 }
  /DONE +cov:/ && name != "" {
    sub(/^.*DONE +/, ""); line[name] = $0; name = ""
  }
  END { for (n in line) printf "%-28s %s\n", n, line[n] }
' "$log" | sort
