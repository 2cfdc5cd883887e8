"""Faults of the database file as regctl.local and ticketsrvd report them: a file cut short, a
full disk, and the database's detailed messages reaching the administrator."""
import os
import subprocess

import pytest

from conftest import AdminRealm, needs_regctl, program

pytestmark = needs_regctl


def fill(realm, n, prefix):
    out, err, rc = realm.regctl(None, input="".join("addprinc -randkey %s%d\n" % (prefix, i)
                                                     for i in range(n)))
    assert rc == 0 and out.count(" created.") == n, err[-1000:]


def test_a_database_cut_short_is_refused_with_its_name(frealm):
    fill(frealm, 200, "cut")
    path = frealm.database + ".mdb"
    with open(path, "rb") as f:
        whole = f.read()
    page = os.sysconf("SC_PAGE_SIZE")
    want = "%s: Database format error: the file is shorter than the data it records" % path
    for size in (len(whole) // 2, len(whole) // 4, len(whole) - page):
        with open(path, "wb") as f:
            f.write(whole[:size])
        out, err, rc = frealm.regctl("getprinc cut1")
        assert want in err, (size, err)
        res = frealm.run("ticketsrvd", "-n", check=False, timeout=30)
        assert res.returncode == 1, (size, res.returncode, res.stderr)
        with open(os.path.join(frealm.dir, "kdc.log")) as f:
            assert want in f.read().splitlines()[-1]
    with open(path, "wb") as f:
        f.write(whole)
    assert frealm.getprinc("cut1")["Principal"] == "cut1@TEST.REALM"


def test_database_arguments_are_reported_in_detail(frealm):
    out, err, rc = frealm.regctl("getprinc x", "-x", "nosuch=1")
    assert 'unsupported argument "nosuch=1" while initializing regctl.local interface' in err


@pytest.mark.skipif(os.geteuid() != 0, reason="mounts a small file system (needs root)")
def test_a_full_disk_is_no_space_and_loses_nothing(tmp_path):
    realm = AdminRealm(tmp_path / "realm")
    os.makedirs(os.path.join(realm.dir, "db"))
    realm.database = os.path.join(realm.dir, "db", "principal")
    realm.write_config()
    # The database on a file system of 256 KiB of its own, in a mount namespace of this test.
    script = ('set -e\nmount -t tmpfs -o size=256k tmpfs "$1/db"\n'
              '"$2" create -s -P pw >/dev/null\n'
              '"$3" < "$1/adds" > "$1/out" 2> "$1/err" || true\n'
              '"$3" -q "listprincs full*" > "$1/list" 2>&1\n')
    with open(os.path.join(realm.dir, "adds"), "w") as f:
        f.write("".join("addprinc -randkey full%d\n" % i for i in range(2500)))
    res = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                          realm.dir, program("storetool"), program("regctl.local")],
                         env=realm.env, cwd=realm.dir, capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr

    def read(name):
        with open(os.path.join(realm.dir, name)) as f:
            return f.read()
    created = [l.split('"')[1] for l in read("out").splitlines() if l.endswith(" created.")]
    failures = [l for l in read("err").splitlines() if not l.startswith("WARNING:")]
    assert 0 < len(created) < 2500 and len(created) + len(failures) == 2500
    for line in failures:
        assert line.startswith("add_principal: No space left on device while creating "), line
    # Every principal reported created is still there and readable.
    listed = {l for l in read("list").splitlines() if l.startswith("full")}
    assert listed == set(created)
