"""The module's storage seen from outside: every kind of field through the database library,
a dump of the directory realm loaded into an LMDB realm comparing equal entry by entry, the
entries as plain LDAP, paged iteration past the server's size limit, aliases and names that are
not unique."""

import json
import os
import shutil

import pytest

from conftest import needs_dir
from harness import slapd as sl
from harness.fullrealm import FullRealm, MASTER_PASSWORD
from harness.ldaprealm import LdapRealm
from harness.realm import have_programs

pytestmark = [needs_dir, pytest.mark.skipif(not have_programs("kdb_show", "storetool"),
                                            reason="needs kdb_show and storetool")]

BULK = 1200


def realm_dn(name):
    return "cn=%s,%s" % (name, sl.CONTAINER_DN)


def records(realm):
    out = realm.run("kdb_show", "all").stdout
    recs = [json.loads(line) for line in out.splitlines()]
    return sorted(recs, key=lambda r: json.dumps(r, sort_keys=True))


@pytest.fixture(scope="module")
def filled(server, tmp_path_factory):
    """FILL.REALM with entries that use every kind of field, and many plain ones."""
    r = LdapRealm(tmp_path_factory.mktemp("fill"), server, name="FILL.REALM")
    r.create()
    r.run("kdb_show", "fill")
    r.run("kdb_show", "bulk", str(BULK), timeout=600)
    yield r
    r.stop()


def test_iteration_pages_past_the_size_limit(filled):
    names = filled.admin("listprincs").split()
    assert len([n for n in names if n.startswith("bulk")]) == BULK
    assert "bulk01199@FILL.REALM" in names
    assert len(names) == len(set(names))
    # The glob applies to the canonical names.
    def listed(pattern):
        return [n for n in filled.admin("listprincs " + pattern).split() if "@FILL.REALM" in n
                and not n.startswith("root/admin")]
    assert len(listed("bulk011*")) == 100
    assert listed("nomatch*") == []


def test_dump_loads_into_lmdb_and_compares_equal(filled, tmp_path):
    dump = os.path.join(filled.dir, "dump")
    filled.run("storetool", "dump", dump, timeout=600)
    lmdb = FullRealm(tmp_path / "lmdb", name="FILL.REALM")
    lmdb.run("storetool", "create", "-s", "-P", MASTER_PASSWORD)
    shutil.copy(filled.stash, lmdb.stash)
    lmdb.run("storetool", "load", dump, timeout=600)
    assert records(lmdb) == records(filled)
    again = os.path.join(lmdb.dir, "dump")
    lmdb.run("storetool", "dump", again, timeout=600)
    with open(dump) as a, open(again) as b:
        assert sorted(a.read().splitlines()) == sorted(b.read().splitlines())


def test_whole_loads_are_refused_updates_work(filled):
    dump = os.path.join(filled.dir, "dump")
    filled.run("storetool", "dump", dump, timeout=600)
    res = filled.run("storetool", "load", dump, check=False, timeout=600)
    assert res.returncode != 0
    assert "does not support the operation" in res.stderr
    filled.run("storetool", "load", "-update", dump, timeout=600)
    assert "alice@FILL.REALM" in filled.admin("listprincs").split()


def test_entries_are_plain_ldap(filled, server):
    entries = server.search(realm_dn("FILL.REALM"), "(riv5CanonicalName=alice@FILL.REALM)")
    assert len(entries) == 1
    e = entries[0]
    assert e["dn"] == ["riv5CanonicalName=alice@FILL.REALM," + realm_dn("FILL.REALM")]
    assert set(e["objectClass"]) == {"riv5Entry", "riv5EntryAux"}
    assert e["riv5Name"] == ["alice@FILL.REALM"]
    assert e["riv5LastSuccess"] == ["20231114221321Z"] and e["riv5FailCount"] == ["3"]
    for a in ("riv5NameType", "riv5Flags", "riv5KeyData", "riv5TlData", "riv5EData"):
        assert a in e, a
    # The master key principal's only key is the master key itself, encrypted under itself:
    # its stored bytes never hold the key of the stash.
    [km] = server.search(realm_dn("FILL.REALM"), "(riv5CanonicalName=K/M@FILL.REALM)")
    stash = open(filled.stash, "rb").read()
    key = stash[-32 - 4:-4] if len(stash) > 40 else stash
    assert all(key[:16] not in v for v in km["riv5KeyData"])


def test_aliases_and_names_that_are_not_unique(filled, server):
    dn = "riv5CanonicalName=alice@FILL.REALM," + realm_dn("FILL.REALM")
    server.modify("dn: %s\nchangetype: modify\nadd: riv5Name\nriv5Name: alias1@FILL.REALM\n" % dn)
    # Aliases are answered only to callers that accept them (the administration tools do not).
    res = filled.run("regctl.local", "-q", "getprinc alias1", check=False)
    assert "does not exist" in res.stderr
    assert "alice@FILL.REALM" in filled.admin("getprinc alice")
    # A store through the library keeps the aliases.
    filled.admin("modprinc -maxlife \"1 hour\" alice")
    [e] = server.search(dn, scope="base")
    assert sorted(e["riv5Name"]) == ["alias1@FILL.REALM", "alice@FILL.REALM"]
    # The same name on two objects.
    dn2 = "riv5CanonicalName=bulk00002@FILL.REALM," + realm_dn("FILL.REALM")
    server.modify("dn: %s\nchangetype: modify\nadd: riv5Name\nriv5Name: alice@FILL.REALM\n"
                  % dn2)
    res = filled.run("regctl.local", "-q", "getprinc alice", check=False)
    assert "not unique" in res.stderr
    server.modify("dn: %s\nchangetype: modify\ndelete: riv5Name\nriv5Name: alice@FILL.REALM\n"
                  % dn2)


def test_schema_ldif_loads_into_cn_config(tmp_path):
    # The cn=config form of the schema, loaded with slapadd into a configuration directory.
    confdir = tmp_path / "slapd.d"
    confdir.mkdir()
    ldif = tmp_path / "config.ldif"
    ldif.write_text("dn: cn=config\nobjectClass: olcGlobal\ncn: config\n\n"
                    "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
                    "include: file://%s\n\n"
                    "include: file://%s\n"
                    % ("/etc/ldap/schema/core.ldif",
                       os.path.join(sl.SCHEMA_DIR, "riv5-kdb.ldif")))
    import subprocess
    res = subprocess.run(["/usr/sbin/slapadd", "-n0", "-F", str(confdir), "-l", str(ldif)],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    res = subprocess.run(["/usr/sbin/slaptest", "-F", str(confdir)], capture_output=True,
                         text=True, timeout=60)
    assert res.returncode == 0, res.stderr
