#!/usr/bin/env bash
# Installs what is missing, builds the suite, and brings up a demo realm on the embedded database
# under demo/ in this checkout: a realm database with a stashed master key, a user with a
# generated password, a service with a keytab, and the key distribution centre in the foreground
# on a loopback port. Ctrl-C stops it; running the script again reuses the realm.
#
#   bash scripts/demo.sh [REALM]        (default DEMO.TEST; DEMO_PORT picks the KDC port, 18888)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
realm=${1:-DEMO.TEST}
port=${DEMO_PORT:-18888}
jobs=$(nproc)

bash scripts/install-deps.sh
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$jobs"
bin=$top/build/normal/bin

need=(storetool regctl.local ticketsrvd tktobtain tktshow tktprobe)
missing=()
for p in "${need[@]}"; do
  [ -x "$bin/$p" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo
  echo "The build finished, but the demo realm needs programs that are not built yet:"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi

dir=$top/demo/$realm
mkdir -p "$dir"
chmod 700 "$top/demo" "$dir"
umask 077

# Secrets are generated once and kept in files only the owner can read.
secret() { od -An -N18 -tx1 /dev/urandom | tr -d ' \n'; }
[ -s "$dir/master-password" ] || secret > "$dir/master-password"
[ -s "$dir/user-password" ] || secret > "$dir/user-password"

user=demo@$realm
service=host/service.demo.test@$realm
cat > "$dir/riv5.conf" <<EOF
[libdefaults]
    default_realm = $realm
    dns_lookup_kdc = false
    dns_lookup_realm = false

[realms]
    $realm = {
        kdc = 127.0.0.1:$port
    }

[domain_realm]
    service.demo.test = $realm
EOF
cat > "$dir/kdc.conf" <<EOF
[kdcdefaults]
    kdc_ports = $port
    kdc_tcp_ports = $port

[realms]
    $realm = {
        database_name = $dir/principal
        key_stash_file = $dir/stash
        acl_file = $dir/regsrvd.acl
    }

[logging]
    kdc = FILE:$dir/kdc.log
    admin_server = FILE:$dir/admin.log
EOF

export RIV5_CONFIG=$dir/riv5.conf
export RIV5_KDC_PROFILE=$dir/kdc.conf
export RIV5CCNAME=FILE:$dir/ccache

if [ ! -e "$dir/principal" ] && [ ! -e "$dir/principal.mdb" ]; then
  echo "Creating the realm $realm under $dir"
  "$bin/storetool" -r "$realm" create -s -P "$(cat "$dir/master-password")" >/dev/null
  "$bin/regctl.local" -r "$realm" -q "addprinc -pw $(cat "$dir/user-password") $user" >/dev/null
  "$bin/regctl.local" -r "$realm" -q "addprinc -randkey $service" >/dev/null
  "$bin/regctl.local" -r "$realm" -q "ktadd -k $dir/service.keytab $service" >/dev/null
else
  echo "Reusing the realm $realm under $dir"
fi

cat <<EOF

The demo realm $realm is served on 127.0.0.1:$port (UDP and TCP). In another shell:

  export RIV5_CONFIG=$dir/riv5.conf RIV5CCNAME=FILE:$dir/ccache
  $bin/tktobtain $user                 # password: $dir/user-password
  $bin/tktshow
  $bin/tktprobe $service
  $bin/tktshow -k -e $dir/service.keytab
  $bin/tktobtain -k -t $dir/service.keytab $service

The log is $dir/kdc.log. Ctrl-C stops the key distribution centre.
EOF

# In the foreground: Ctrl-C reaches the key distribution centre, which stops cleanly.
exec "$bin/ticketsrvd" -n -r "$realm"
