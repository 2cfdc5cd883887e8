#!/usr/bin/env bash
# Fails when a binary of the build loads a system library outside the building blocks this suite
# chose. The protocol, GSS-API and RPC libraries are our own and resolve inside the build tree;
# any other Kerberos, GSS-API or RPC library from the system would show up here as unexpected.
set -euo pipefail
dir=${1:-build/normal}
top=$(realpath "$dir")
allowed='^(linux-vdso|ld-linux|libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt|libresolv|libcrypt|libcrypto|libssl|liblmdb|libldap(-[0-9.]+)?|liblber(-[0-9.]+)?|libsasl2|libverto|libev|libglib-2|libpcre|libcom_err|libreadline|libhistory|libtinfo|libncurses|libncursesw|libgnutls|libidn2|libunistring|libtasn1|libnettle|libhogweed|libgmp|libp11-kit|libffi|libz|libzstd|liblzma|liblz4|libgtest|libgmock|libbenchmark|libcap|libsystemd|libgcrypt|libgpg-error|libuuid|libjansson|libasan|libubsan|libgo)\.'
status=0
checked=0
while IFS= read -r -d '' f; do
  head -c 4 "$f" 2>/dev/null | grep -q 'ELF' || continue
  checked=$((checked + 1))
  while read -r name arrow path rest; do
    [ "$arrow" = "=>" ] || continue
    case "$path" in "$top"/*) continue ;; esac
    if ! printf '%s\n' "$name" | grep -Eq "$allowed"; then
      echo "linkage: $f loads an unexpected library: $name => $path"; status=1
    fi
  done < <(ldd "$f" 2>/dev/null || true)
done < <(find "$dir/bin" "$dir/lib" -type f \( -perm -u+x -o -name '*.so*' \) -print0 2>/dev/null)
# The GSS-API library must be ours, and no binary may load a system GSS-API or Kerberos library
# even under a name the pattern above would let through.
forbidden='^(libgssapi[._]|libk[r]b5|libk5crypto\.|libkadm5|libgssrpc\.|libheimntlm\.|libhx509\.|libasn1\.|libwind\.|libroken\.|libheimbase\.)'
if [ -d "$dir/lib" ] && ! ls "$dir"/lib/libgssapi_riv5.so* >/dev/null 2>&1; then
  echo "linkage: libgssapi_riv5 is not in $dir/lib"; status=1
fi
while IFS= read -r -d '' f; do
  head -c 4 "$f" 2>/dev/null | grep -q 'ELF' || continue
  while read -r name arrow path rest; do
    if printf '%s\n' "$name" | grep -Eq "$forbidden"; then
      case "$path" in "$top"/*) ;; *)
        echo "linkage: $f loads a system GSS-API or Kerberos library: $name => $path"; status=1 ;;
      esac
    fi
  done < <(ldd "$f" 2>/dev/null || true)
done < <(find "$dir/bin" "$dir/lib" -type f \( -perm -u+x -o -name '*.so*' \) -print0 2>/dev/null)
# No compiler include directory of the system may hold a gssapi/ header directory that a
# #include <gssapi/...> could reach before ours: our headers come first on every target, and
# the search list of the compiler itself must not carry one.
while read -r inc; do
  if [ -d "$inc/gssapi" ]; then
    echo "linkage: the compiler's include search list has a system gssapi/ directory: $inc/gssapi"
    status=1
  fi
done < <(echo | ${CXX:-c++} -E -x c++ -Wp,-v - 2>&1 >/dev/null | sed -n 's/^ \(\/.*\)$/\1/p')
# Every include directory a target searches: none but ours may hold a gssapi/ header directory.
ours="$(cd "$(dirname "$0")/.." && pwd)/lib/gssapi/include"
if [ -f "$dir/compile_commands.json" ]; then
  while read -r inc; do
    if [ "$inc" != "$ours" ] && [ -d "$inc/gssapi" ]; then
      echo "linkage: a target searches a gssapi/ header directory that is not ours: $inc/gssapi"
      status=1
    fi
  done < <(grep -o -- '-I[^ "]*' "$dir/compile_commands.json" | sed 's/^-I//' | sort -u)
fi
echo "linkage: $checked binaries checked"

# Layering inside the suite: what a program or library must not load, even indirectly. The GSS-API
# library (and the RPCSEC_GSS flavour above it) is for the programs that speak it; the database
# library and the XDR libraries stand without the RPC library; the network administration client
# stands without the database.
forbid() {  # forbid <file under $dir> <extended regex of library names> <reason>
  local f="$dir/$1" name
  [ -e "$f" ] || return 0
  while read -r name _; do
    if printf '%s\n' "$name" | grep -Eq "$2"; then
      echo "linkage: $1 loads $name, but $3"; status=1
    fi
  done < <(ldd "$f" 2>/dev/null || true)
}
no_gss='gss'
for prog in ticketsrvd storetool regctl.local keytabedit tktobtain tktshow tktprobe ccpick pwmend \
            tktpurge mirrorsend mirrorlog; do
  forbid "bin/$prog" "$no_gss" "it never speaks GSS-API"
done
forbid lib/libriv5kdb.so '^librpc\.|gss' "the database library needs only the XDR library"
forbid lib/libriv5xdr.so '^librpc\.|gss' "the XDR library sits below the RPC library"
forbid lib/libriv5admxdr.so '^librpc\.|gss|^libriv5kdb\.|^liblmdb\.' \
  "the administration XDR needs only the XDR library"
forbid bin/regctl '^libriv5kdb\.|^liblmdb\.' "the network client does not open the database"
exit $status
