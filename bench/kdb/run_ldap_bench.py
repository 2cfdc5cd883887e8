#!/usr/bin/env python3
"""get_principal rate of the directory module beside the LMDB module, same entries, one run.

Starts a throw-away slapd (tests/harness/slapd.py), makes a directory realm with dirstoretool
and an LMDB realm with storetool, and runs bench_kdb_get on each.

    python3 bench/kdb/run_ldap_bench.py --build-dir build/normal [--count N]
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "normal"))
    ap.add_argument("--count", type=int, default=2000)
    args = ap.parse_args()
    os.environ["RIV5_BUILD_DIR"] = os.path.abspath(args.build_dir)
    os.environ["RIV5_SOURCE_DIR"] = SOURCE
    sys.path.insert(0, os.path.join(SOURCE, "tests"))
    from harness import slapd as sl
    from harness.fullrealm import FullRealm, MASTER_PASSWORD
    from harness.ldaprealm import LdapRealm
    from harness.realm import program

    with tempfile.TemporaryDirectory(prefix="ldapbench") as tmp:
        server = sl.Slapd(os.path.join(tmp, "slapd")).start().populate()
        try:
            ldap = LdapRealm(os.path.join(tmp, "ldap"), server, name="BENCH.REALM").create()
            lmdb = FullRealm(os.path.join(tmp, "lmdb"), name="BENCH.REALM")
            lmdb.run("storetool", "create", "-s", "-P", MASTER_PASSWORD)
            for label, realm in (("ldap (slapd over ldapi)", ldap), ("lmdb", lmdb)):
                res = subprocess.run([program("bench_kdb_get"), str(args.count)],
                                     env=realm.env, capture_output=True, text=True, timeout=3600)
                if res.returncode != 0:
                    sys.stderr.write(res.stderr)
                    return 1
                print("module %s, %d principals" % (label, args.count))
                sys.stdout.write(res.stdout)
        finally:
            server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
