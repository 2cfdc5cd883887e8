#!/usr/bin/env bash
# A longer fuzz campaign than CI's: every fuzz target of a fuzz build for the given number of
# minutes each, several at a time, with the same corpora and options as CI's short runs (new
# inputs go to each target's corpus folder in the build tree). Undefined behaviour stops a
# target as a memory error does. Not part of scripts/test.sh. Usage:
#   fuzz-long.sh MINUTES [BUILD_DIR [JOBS]]      (default build/fuzz, nproc/2 targets at once)
# FUZZ_TARGETS=REGEX limits the campaign to the targets whose names match.
# Each target's output is in BUILD_DIR/fuzz-long/<target>.log; the summary lists the final
# coverage of each and any target that stopped with a finding (its crash file names the input).
set -euo pipefail
minutes=${1:?usage: fuzz-long.sh MINUTES [BUILD_DIR [JOBS]]}
[ "$minutes" -ge 1 ] || { echo "MINUTES must be at least 1" >&2; exit 2; }
build=${2:-build/fuzz}
jobs=${3:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
out="$build/fuzz-long"
mkdir -p "$out"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Each target's command as CTest runs it, with -runs=N replaced by the time limit.
ctest --test-dir "$build" --show-only=json-v1 -L fuzz -R "${FUZZ_TARGETS:-.}" | python3 -c '
import json, shlex, sys
seconds = int(sys.argv[1]) * 60
for t in json.load(sys.stdin)["tests"]:
    cmd = [a for a in t["command"] if not a.startswith(("-runs=", "-seed="))]
    cmd.insert(1, "-max_total_time=%d" % seconds)
    print(t["name"], " ".join(shlex.quote(a) for a in cmd))
' "$minutes" > "$out/commands"

echo "$(wc -l < "$out/commands") targets, $minutes min each, $jobs at a time; logs in $out"
status=0
while read -r name cmd; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  ( cd "$out" && eval "$cmd" > "$name.log" 2>&1 ) || echo "$name stopped with a finding" \
    > "$out/$name.finding" &
done < "$out/commands"
wait || true

for f in "$out"/*.log; do
  name=$(basename "$f" .log)
  printf '%-28s %s\n' "$name" "$(grep -Eo 'DONE +cov:.*' "$f" | tail -n1 || true)"
done
for f in "$out"/*.finding; do
  [ -e "$f" ] || continue
  cat "$f"
  status=1
done
exit $status
