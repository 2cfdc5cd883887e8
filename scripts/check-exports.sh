#!/usr/bin/env bash
# Lists the symbols each shared library of the build exports and fails on any C++ (mangled) name:
# a library exports only the C interface of its headers (hidden visibility and a version script,
# riv5_library_exports in cmake/Riv5.cmake); tests, fuzz targets and benchmarks that need
# internals link the library's object library instead.
set -euo pipefail
dir=${1:-build/normal}
status=0
checked=0
while IFS= read -r -d '' f; do
  checked=$((checked + 1))
  total=$(nm -D --defined-only "$f" | awk 'NF >= 3 { n++ } END { print n + 0 }')
  mangled=$(nm -D --defined-only "$f" | awk 'NF >= 3 && $3 ~ /^_Z/ { print $3 }')
  if [ -n "$mangled" ]; then
    echo "exports: $(basename "$f") exports $(printf '%s\n' "$mangled" | wc -l) C++ names of $total:"
    printf '%s\n' "$mangled" | head -20 | c++filt | sed 's/^/  /'
    status=1
  else
    echo "exports: $(basename "$f"): $total C names"
  fi
done < <(find "$dir/lib" -maxdepth 1 -type f -name 'lib*.so*' -print0 2>/dev/null | sort -z)
echo "exports: $checked shared libraries checked"

# A header's C declarations are the interface only inside "#pragma GCC visibility push(default)":
# without it, what the header declares stays hidden in the library that defines it.
src=$(cd "$(dirname "$0")/.." && pwd)
for h in "$src"/include/riv5/*.h "$src"/lib/include/riv5int/*.h; do
  if grep -q '^extern "C"' "$h" && ! grep -q '^#pragma GCC visibility push(default)' "$h"; then
    echo "exports: ${h#"$src"/} declares C functions without #pragma GCC visibility push(default)"
    status=1
  fi
done
exit $status
