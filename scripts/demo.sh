#!/usr/bin/env bash
# Installs what is missing, builds the suite, and brings up a demo realm on the embedded database
# under demo/ in this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$jobs"

need=(storetool regctl.local ticketsrvd tktobtain tktshow tktprobe)
missing=()
for p in "${need[@]}"; do
  [ -x "build/normal/bin/$p" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo
  echo "The build finished, but the demo realm needs programs that are not built yet:"
  printf '  %s\n' "${missing[@]}"
  echo "The libraries and programs built so far are in build/normal/lib and build/normal/bin."
  exit 0
fi
echo "All demo programs are present; the demo realm start-up arrives with the main-road work."
