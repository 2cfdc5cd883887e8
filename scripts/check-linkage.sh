#!/usr/bin/env bash
# Fails when any binary of the build loads an existing Kerberos, GSS-API or RPC library:
# this suite brings its own, and ours live in the build tree.
set -euo pipefail
dir=${1:-build/normal}
bad='libkrb5|libk5crypto|libkrb5support|libgssapi|libgssrpc|libkadm5|libkdb5|libheim|libhx509|libwind|libroken|libasn1\.so|libtirpc|libss\.so'
status=0
checked=0
while IFS= read -r -d '' f; do
  head -c 4 "$f" 2>/dev/null | grep -q 'ELF' || continue
  checked=$((checked + 1))
  # Our own GSS-API library is libgssapi_riv5, resolved inside the build tree.
  hits=$(ldd "$f" 2>/dev/null | grep -E "$bad" | grep -v "$(realpath "$dir")" || true)
  if [ -n "$hits" ]; then
    echo "linkage: $f loads a foreign library:"; echo "$hits"; status=1
  fi
done < <(find "$dir/bin" "$dir/lib" -type f \( -perm -u+x -o -name '*.so*' \) -print0 2>/dev/null)
echo "linkage: $checked binaries checked"
exit $status
