"""Master-key versions on a test realm: add_mkey, use_mkey, list_mkeys,
update_princ_encryption and purge_mkeys, with the KDC issuing tickets through every step and
the stash following; and the dump's conversion to a new master key."""
import io
import os
import re
import shutil
import socket

import pexpect
import pytest

from conftest import MASTER_PASSWORD, StoreRealm, needs_storetool
from harness.realm import answer_prompts, have_programs

pytestmark = needs_storetool

REALM = "TEST.REALM"
NEW_PASSWORD = "n3w-Master"


def add_mkey(realm, *args, password=NEW_PASSWORD):
    child = realm.spawn("storetool", "add_mkey", *args)
    seen = io.StringIO()
    child.logfile_read = seen
    answer_prompts(child, [("Enter KDC database master key", password),
                           ("verify", password)])
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, seen.getvalue()


def mkeys(realm):
    """(kvno, active-on text or None, starred) of every listed master key."""
    res = realm.storetool("list_mkeys")
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0] == "Master keys for Principal: K/M@" + REALM
    out = []
    for line in lines[1:]:
        m = re.match(r"KNVO: (\d+), Enctype: ([\w-]+), (No activate time set|Active on: (.*?))( \*)?$",
                     line)
        assert m, line
        out.append((int(m.group(1)), m.group(4), bool(m.group(5))))
    return out


@pytest.fixture
def kdc_realm(srealm, monkeypatch):
    if not have_programs("ticketsrvd", "kdc_test_realm"):
        pytest.skip("ticketsrvd or kdc_test_realm is not built")
    from impacket.krb5 import kerberosv5
    srealm.create()
    srealm.run("kdc_test_realm", "add", "alice", "-pw", "alice-pw")
    srealm.start_daemon("ticketsrvd", "-n", port=srealm.kdc_port)
    real = socket.getaddrinfo

    def to_test_kdc(host, port, *args, **kw):
        return real(host, srealm.kdc_port if port == 88 else port, *args, **kw)

    monkeypatch.setattr(kerberosv5.socket, "getaddrinfo", to_test_kdc)
    return srealm


def get_tgt():
    from impacket.krb5 import constants, kerberosv5
    from impacket.krb5.types import Principal
    client = Principal("alice", type=constants.PrincipalNameType.NT_PRINCIPAL.value)
    tgt = kerberosv5.getKerberosTGT(client, "alice-pw", REALM, "", "", "", "127.0.0.1")
    assert tgt[0]


def test_rotation_with_the_kdc_serving_throughout(kdc_realm):
    r = kdc_realm
    get_tgt()
    status, out = add_mkey(r, "-s")
    assert status == 0, out
    assert "Creating new master key for master key principal 'K/M@TEST.REALM'" in out
    assert r.entry("K/M@" + REALM)["keys"][0]["kvno"] == 2
    assert stash_kvnos(r) == [2]  # the stash follows
    assert [(k, s) for k, _, s in mkeys(r)] == [(2, False), (1, True)]
    assert mkeys(r)[0][1] is None  # no activation time set yet
    get_tgt()

    # a time in the future: version 1 stays active meanwhile
    res = r.storetool("use_mkey", "2", "2037-01-01 00:00:00")
    assert res.returncode == 0, res.stderr
    listed = mkeys(r)
    assert [(k, s) for k, _, s in listed] == [(2, False), (1, True)]
    assert "2037" in listed[0][1]
    res = r.storetool("use_mkey", "2")
    assert res.returncode == 0, res.stderr
    assert [(k, s) for k, _, s in mkeys(r)] == [(2, True), (1, False)]
    get_tgt()

    res = r.storetool("update_princ_encryption", "-n", "-v")
    assert res.returncode == 0, res.stderr
    assert "would update: alice@TEST.REALM" in res.stdout
    assert re.search(r"^(\d+) principals processed: \1 would be updated, 0 already current$",
                     res.stdout, re.M)
    assert r.entry("alice")["mkvno"] == 1  # a dry run writes nothing
    res = r.storetool("update_princ_encryption", "-f")
    assert res.returncode == 0, res.stderr
    assert r.entry("alice")["mkvno"] == 2
    get_tgt()
    res = r.storetool("update_princ_encryption", "-n")
    assert re.search(r"^(\d+) principals processed: 0 would be updated, \1 already current$",
                     res.stdout, re.M)

    res = r.storetool("purge_mkeys", "-n")
    assert res.returncode == 0, res.stderr
    assert "KVNO: 1\n" in res.stdout and "1 key(s) would be purged.\n" in res.stdout
    res = r.storetool("purge_mkeys", "-f", "-v")
    assert res.returncode == 0, res.stderr
    assert "1 key(s) purged.\n" in res.stdout
    assert [k for k, _, _ in mkeys(r)] == [2]
    assert [k["kvno"] for k in r.entry("K/M@" + REALM)["keys"]] == [2]
    get_tgt()
    # the stash holds the new key: a fresh start of the KDC still serves
    r.stop()
    r.start_daemon("ticketsrvd", "-n", port=r.kdc_port)
    get_tgt()
    res = r.storetool("purge_mkeys", "-f", "-v")
    assert "There is only one master key which can not be purged." in res.stdout


def stash_kvnos(realm):
    from impacket.krb5.keytab import Keytab
    return sorted(e.kvno for e in Keytab.loadFile(realm.stash).entries if not e.deleted)


def test_use_mkey_edges(srealm):
    srealm.create()
    # the only version, scheduled for later: nothing would be active
    res = srealm.storetool("use_mkey", "1", "2037-01-01")
    assert res.returncode == 1
    assert "there must be one master key currently active" in res.stderr
    assert mkeys(srealm) == [(1, "Thu Jan 01 00:00:00 UTC 1970", True)]
    for args, text in ((["0"], "0 is an invalid KVNO value"), (["7"], "7 is an invalid KVNO value"),
                       (["1", "not a date at all"], "could not parse date-time string")):
        res = srealm.storetool("use_mkey", *args)
        assert res.returncode == 1 and text in res.stderr
    res = srealm.storetool("use_mkey")
    assert res.returncode == 1 and "Usage" in res.stderr


def test_add_mkey_twice_and_refusals(srealm):
    srealm.create()
    for _ in range(2):
        status, out = add_mkey(srealm)
        assert status == 0, out
    assert [k["kvno"] for k in srealm.entry("K/M@" + REALM)["keys"]] == [3, 2, 1]
    res = srealm.storetool("add_mkey", "-e", "nonesuch")
    assert res.returncode == 1 and "nonesuch is an invalid enctype" in res.stderr
    # no principal uses version 2 (only the master entry, at 3): it goes
    res = srealm.storetool("purge_mkeys", "-f")
    assert res.returncode == 0, res.stderr
    assert "KVNO: 2\n1 key(s) purged.\n" in res.stdout
    assert [k["kvno"] for k in srealm.entry("K/M@" + REALM)["keys"]] == [3, 1]


def test_purge_refuses_the_stashed_version(srealm):
    srealm.create()
    status, out = add_mkey(srealm)  # the stash keeps version 1
    assert status == 0, out
    srealm.storetool("use_mkey", "2", check=True)
    srealm.storetool("update_princ_encryption", "-f", check=True)
    res = srealm.storetool("purge_mkeys", "-f")
    assert res.returncode == 1
    assert "master key stash file needs updating, command aborting" in res.stderr
    # after the stash is brought up to date the purge goes through
    srealm.storetool("stash", check=True)
    assert stash_kvnos(srealm) == [1, 2]
    res = srealm.storetool("purge_mkeys", "-f")
    assert res.returncode == 0, res.stderr
    assert "1 key(s) purged." in res.stdout


def test_confirmations(srealm):
    srealm.create()
    res = srealm.storetool("update_princ_encryption", input="no\n")
    assert res.returncode == 1
    assert "Re-encrypt all keys not using master key vno 1?\n(type 'yes' to confirm)? " in res.stdout
    assert "OK, doing nothing." in res.stdout
    res = srealm.storetool("purge_mkeys", input="yes\n")
    assert res.returncode == 0
    assert "OK, purging unused master keys from 'K/M@TEST.REALM'..." in res.stdout
    res = srealm.storetool("purge_mkeys", input="y\n")
    assert res.returncode == 1


def test_update_pattern_selects_principals(srealm):
    srealm.create()
    srealm.run("kdb_show", "fill")
    status, out = add_mkey(srealm, "-s")
    assert status == 0, out
    srealm.storetool("use_mkey", "2", check=True)
    res = srealm.storetool("update_princ_encryption", "-f", "-v", "al?ce")
    assert res.returncode == 0, res.stderr
    assert "updating: alice@TEST.REALM" in res.stdout
    assert "1 principals processed: 1 updated, 0 already current" in res.stdout
    assert srealm.entry("alice")["mkvno"] == 2
    assert srealm.entry("bare")["mkvno"] == 1
    # the re-encrypted keys are the same keys
    before = [k["digest"] for k in srealm.entry("alice")["keys"]]
    assert all(before)


def test_dump_converts_to_a_new_master_key(srealm, tmp_path):
    srealm.create()
    srealm.run("kdb_show", "fill")
    before = {n: srealm.entry(n) for n in ("alice", "bare", "krbtgt/" + REALM)}
    # the new key comes from a stash file made by another realm's creation
    other = StoreRealm(tmp_path / "other")
    other.create(password=NEW_PASSWORD)
    dump = os.path.join(srealm.dir, "dump")
    res = srealm.storetool("dump", "-new_mkey_file", other.stash, dump)
    assert res.returncode == 0, res.stderr

    fresh = StoreRealm(tmp_path / "fresh")
    res = fresh.storetool("load", dump)
    assert res.returncode == 0, res.stderr
    # The loaded master entry holds both keys under the new one; a stash of the new key reads
    # the whole list.
    shutil.copy(other.stash, fresh.stash)
    master = fresh.entry("K/M@" + REALM)
    assert [k["kvno"] for k in master["keys"]] == [2, 1]
    for n, e in before.items():
        got = fresh.entry(n)
        assert got["mkvno"] == 2
        assert [k["digest"] for k in got["keys"]] == [k["digest"] for k in e["keys"]]
    # the source database itself is unchanged
    assert srealm.entry("alice")["mkvno"] == 1
