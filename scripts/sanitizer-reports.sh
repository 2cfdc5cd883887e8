#!/usr/bin/env bash
# Lists the sanitizer reports the end-to-end and interoperability suites left under a log folder
# (one folder per test, one file per program run: report.<program>.<pid>) and exits 1 when
# there is any. Usage: sanitizer-reports.sh LOG_DIR
set -euo pipefail
logs=${1:?usage: sanitizer-reports.sh LOG_DIR}
mapfile -t reports < <(find "$logs" -type f -name 'report.*' | sort)
if [ "${#reports[@]}" -eq 0 ]; then
  echo "no sanitizer reports"
  exit 0
fi
echo "${#reports[@]} sanitizer report(s):"
for f in "${reports[@]}"; do
  test_id=$(basename "$(dirname "$f")")
  base=$(basename "$f")
  rest=${base#report.}
  pid=${rest##*.}
  prog=${rest%.*}
  summary=$(grep -m1 -E '^SUMMARY:|runtime error:' "$f" || head -n1 "$f")
  printf '\n---- %s (pid %s) in test %s\n     %s\n' "$prog" "$pid" "$test_id" "$summary"
  head -n 60 "$f" | sed 's/^/     | /'
done
exit 1
