#!/usr/bin/env bash
# Installs what is missing, builds the suite, and brings up a demo realm on the embedded database
# under demo/ in this checkout: a realm database with a stashed master key, a user and an
# administrator with generated passwords, a service with a keytab, the administration server in
# the background and the key distribution centre in the foreground on loopback ports. Ctrl-C stops
# both; running the script again reuses the realm.
#
#   bash scripts/demo.sh [REALM]        (default DEMO.TEST; DEMO_PORT picks the KDC port, 18888,
#                                        and the administration and password-change ports follow)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
realm=${1:-DEMO.TEST}
port=${DEMO_PORT:-18888}
admin_port=$((port + 1))
kpasswd_port=$((port + 2))
jobs=$(nproc)

bash scripts/install-deps.sh
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$jobs"
bin=$top/build/normal/bin

need=(storetool regctl.local ticketsrvd regsrvd regctl pwmend tktobtain tktshow tktprobe)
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
[ -s "$dir/admin-password" ] || secret > "$dir/admin-password"

user=demo@$realm
admin=demo/admin@$realm
service=host/service.demo.test@$realm
cat > "$dir/riv5.conf" <<EOF
[libdefaults]
    default_realm = $realm
    dns_lookup_kdc = false
    dns_lookup_realm = false

[realms]
    $realm = {
        kdc = 127.0.0.1:$port
        admin_server = 127.0.0.1:$admin_port
        kpasswd_server = 127.0.0.1:$kpasswd_port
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
        admin_port = $admin_port
        kpasswd_port = $kpasswd_port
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
# The administrator (made here too in a realm from before the administration server) may do
# everything; every principal may change its own password.
if ! "$bin/regctl.local" -r "$realm" -q "getprinc $admin" 2>/dev/null | grep -q '^Principal:'; then
  "$bin/regctl.local" -r "$realm" -q "addprinc -pw $(cat "$dir/admin-password") $admin" >/dev/null
fi
echo "$admin *" > "$dir/regsrvd.acl"

cat <<EOF

The demo realm $realm is served on 127.0.0.1:$port (UDP and TCP). In another shell:

  export RIV5_CONFIG=$dir/riv5.conf RIV5CCNAME=FILE:$dir/ccache
  $bin/tktobtain $user                 # password: $dir/user-password
  $bin/tktshow
  $bin/tktprobe $service
  $bin/tktshow -k -e $dir/service.keytab
  $bin/tktobtain -k -t $dir/service.keytab $service
  $bin/regctl -p $admin -q listprincs     # password: $dir/admin-password
  $bin/pwmend $user                       # change the user's password

The logs are $dir/kdc.log and $dir/admin.log. Ctrl-C stops both servers.
EOF

# The administration server beside the key distribution centre: both are in this terminal's
# process group, so Ctrl-C stops both; the trap covers the other ways out.
"$bin/regsrvd" -nofork -r "$realm" 2>"$dir/regsrvd.err" &
admin_pid=$!
trap 'kill "$admin_pid" 2>/dev/null || true' EXIT
"$bin/ticketsrvd" -n -r "$realm"
