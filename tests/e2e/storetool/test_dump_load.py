"""storetool dump and load: round trips through every writable version into a fresh realm
(compared field by field through the database library), the file rules of a dump (temporary
file, ".dump_ok" marker, a full disk), the load's promotion rules, the iprop header and its
update-log position, and a KDC serving a loaded realm."""
import json
import os
import resource
import shutil
import signal
import struct
import subprocess
import time

import pytest

from conftest import MASTER_PASSWORD, StoreRealm, needs_storetool
from harness.realm import have_programs, program

pytestmark = needs_storetool

REALM = "TEST.REALM"
HEADER7 = "storetool load_dump version 7\n"


def all_records(realm):
    """Every principal and policy, raw, as read by the database library."""
    out = realm.run("kdb_show", "all").stdout
    return [json.loads(line) for line in out.splitlines()]


def by_name(records):
    return {r.get("name", "policy:" + r.get("policy", "")): r for r in records}


@pytest.fixture
def rich(srealm):
    """A realm holding every kind of field."""
    srealm.create()
    srealm.run("kdb_show", "fill")
    return srealm


@pytest.fixture
def fresh(tmp_path):
    """A second realm with no database yet, sharing the first realm's master key stash."""
    r = StoreRealm(tmp_path / "fresh")
    yield r
    r.stop()


def share_stash(src, dst):
    shutil.copy(src.stash, dst.stash)


def read_ulog_header(path):
    with open(path, "rb") as f:
        return struct.unpack("=IHHIIIIIIIHH", f.read(40))


def enable_iprop(realm):
    realm.write_config(realm_extra="        iprop_enable = true\n")


# ---- round trips --------------------------------------------------------------------------


def test_current_version_round_trip_is_exact(rich, fresh):
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", dump, check=True)
    with open(dump) as f:
        text = f.read()
    assert text.startswith(HEADER7)
    share_stash(rich, fresh)
    res = fresh.storetool("load", dump)
    assert res.returncode == 0, res.stderr
    assert all_records(fresh) == all_records(rich)
    again = os.path.join(fresh.dir, "again")
    fresh.storetool("dump", again, check=True)
    with open(again) as f:
        assert f.read() == text


def _drop_kadm(rec):
    rec = dict(rec)
    rec["tl"] = [t for t in rec["tl"] if t[0] != 3]
    return rec


def _policy6(rec):
    rec = dict(rec)
    rec["numbers"] = rec["numbers"][:6] + [0] * 6
    rec["keysalts"], rec["tl"] = None, []
    return rec


def _policy9(rec):
    rec = dict(rec)
    rec["numbers"] = rec["numbers"][:9] + [0] * 3
    rec["keysalts"], rec["tl"] = None, []
    return rec


def _no_nra(rec):
    rec = dict(rec)
    rec.update(last_success=0, last_failed=0, fail_auth_count=0)
    return rec


# version option, what the version keeps of a principal, of a policy (None: no policies)
VERSIONS = [
    ("-b6", _drop_kadm, None),
    ("-b7", _drop_kadm, _policy6),
    ("-r13", lambda r: r, _policy6),
    ("-r18", lambda r: r, _policy9),
    (None, lambda r: r, lambda r: r),
]


@pytest.mark.parametrize("option,princ_view,policy_view", VERSIONS,
                         ids=[v[0] or "default" for v in VERSIONS])
def test_every_writable_version_round_trips(rich, fresh, option, princ_view, policy_view):
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", *([option] if option else []), dump, check=True)
    share_stash(rich, fresh)
    res = fresh.storetool("load", dump)
    assert res.returncode == 0, res.stderr
    want = {}
    for name, rec in by_name(all_records(rich)).items():
        if "policy" in rec:
            if policy_view is not None:
                want[name] = policy_view(rec)
        else:
            want[name] = princ_view(rec)
    got = by_name(all_records(fresh))
    if option == "-b6":
        # a full load of version 3 creates the administration principals, which exist already
        assert got.keys() == want.keys()
    assert got == want


def test_iprop_versions_round_trip_without_non_replicated_fields(rich, fresh):
    enable_iprop(rich)
    enable_iprop(fresh)
    for option, keeps_policy in (("-i", _policy6), ("-i1", lambda r: r)):
        dump = os.path.join(rich.dir, "dump" + option)
        rich.storetool("dump", option, dump, check=True)
        share_stash(rich, fresh)
        if os.path.exists(fresh.database + ".mdb"):
            for f in fresh.db_files():
                os.unlink(os.path.join(fresh.dir, f))
        res = fresh.storetool("load", "-i", dump)
        assert res.returncode == 0, res.stderr
        want = {n: (keeps_policy(r) if "policy" in r else _no_nra(r))
                for n, r in by_name(all_records(rich)).items()}
        assert by_name(all_records(fresh)) == want


def test_legacy_administration_lines_update_existing_principals(rich, fresh):
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", dump, check=True)
    mw = os.path.join(rich.dir, "mw")
    rich.storetool("dump", "-mw", mw, check=True)
    with open(mw) as f:
        lines = f.read().splitlines()
    assert lines[0] == "Marrow*Guard V1.0\t"
    # only principals with administration data have a line; alice's names her policy
    alice = [l for l in lines if l.startswith("princ\talice@")]
    assert alice == ["princ\talice@TEST.REALM\tpol1\t800\t0\t0\t2"]
    assert not [l for l in lines if "bare@" in l]

    share_stash(rich, fresh)
    # a full load of the legacy version is refused
    res = fresh.storetool("load", mw)
    assert res.returncode == 1
    assert "dump version Marrow*Guard V1.0 can only be loaded with the -update flag" in res.stderr
    # Load the principals without their administration data, then the legacy lines on top.
    b7 = os.path.join(rich.dir, "b7")
    rich.storetool("dump", "-b7", b7, check=True)
    fresh.storetool("load", b7, check=True)
    before = by_name(all_records(fresh))
    assert [t for t in before["alice@TEST.REALM"]["tl"] if t[0] == 3] == []
    res = fresh.storetool("load", "-mw", "-update", mw)
    assert res.returncode == 0, res.stderr
    after = by_name(all_records(fresh))
    orig = by_name(all_records(rich))
    kadm = lambda rec: [t for t in rec["tl"] if t[0] == 3]
    assert kadm(after["alice@TEST.REALM"]) == kadm(orig["alice@TEST.REALM"])
    # a principal without administration data is untouched
    assert after["bare@TEST.REALM"] == before["bare@TEST.REALM"]


def test_dump_to_standard_output_with_patterns_and_verbose(rich):
    res = rich.storetool("dump", "-verbose", "-", "al.*@TEST.REALM", "bare")
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0] == HEADER7.strip()
    princs = [l.split("\t")[6] for l in lines if l.startswith("princ\t")]
    # the pattern must match the whole name: "bare" without its realm selects nothing
    assert princs == ["alice@TEST.REALM"]
    assert res.stderr == "alice@TEST.REALM\n"
    assert not os.path.exists(os.path.join(rich.dir, "-.dump_ok"))


def test_option_words(rich):
    res = rich.storetool("dump", "-bogus")
    assert res.returncode == 1 and "Usage: storetool" in res.stderr
    res = rich.storetool("dump", "-i", "x")
    assert res.returncode == 1 and res.stderr == "Iprop not enabled\n"
    res = rich.storetool("dump", "-c", os.path.join(rich.dir, "d"))
    assert res.returncode == 1
    assert "Conditional dump is an undocumented option for use only for iprop dumps" in res.stderr
    res = rich.storetool("load")
    assert res.returncode == 1 and "Usage: storetool" in res.stderr


# ---- file rules of a dump -------------------------------------------------------------------


def test_dump_file_and_marker(rich):
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", dump, check=True)
    st, mk = os.stat(dump), os.stat(dump + ".dump_ok")
    assert st.st_mode & 0o777 == 0o600 and mk.st_mode & 0o777 == 0o600
    with open(dump + ".dump_ok", "rb") as f:
        assert f.read() == b"\0"
    assert mk.st_mtime_ns >= st.st_mtime_ns
    assert sorted(f for f in os.listdir(rich.dir) if f.startswith("dump")) == [
        "dump", "dump.dump_ok"]


def test_full_disk_leaves_no_dump_and_no_marker(rich):
    rich.run("kdb_show", "bulk", "300")
    dump = os.path.join(rich.dir, "dump")
    with open(dump, "w") as f:
        f.write("previous dump\n")

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

    res = subprocess.run([program("storetool"), "dump", dump], env=rich.env, cwd=rich.dir,
                         capture_output=True, text=True, preexec_fn=small_files)
    assert res.returncode != 0
    assert "while writing dump file" in res.stderr
    with open(dump) as f:
        assert f.read() == "previous dump\n"
    assert os.path.getsize(dump + ".dump_ok") == 0
    assert sorted(f for f in os.listdir(rich.dir) if f.startswith("dump")) == [
        "dump", "dump.dump_ok"]


def test_concurrent_dump_into_the_same_file_fails_at_once(rich):
    import fcntl
    dump = os.path.join(rich.dir, "dump")
    fd = os.open(dump + ".dump_ok", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX)
        res = rich.storetool("dump", dump)
    finally:
        os.close(fd)
    assert res.returncode == 1
    assert "while locking 'ok' file" in res.stderr
    assert not os.path.exists(dump)


# ---- the load -------------------------------------------------------------------------------


def test_load_header_checks(rich, fresh):
    share_stash(rich, fresh)
    empty = os.path.join(fresh.dir, "empty")
    open(empty, "w").close()
    res = fresh.storetool("load", empty)
    assert (res.returncode, res.stderr) == (1, "")
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", dump, check=True)
    res = fresh.storetool("load", "-r18", dump)
    assert res.returncode == 1
    assert res.stderr == "storetool: dump header bad in %s\n" % dump
    assert fresh.db_files() == []
    res = fresh.storetool("load", os.path.join(fresh.dir, "missing"))
    assert res.returncode == 1 and "cannot open" in res.stderr


BAD_RECORDS = [
    # a key count above the limit
    ("princ\t38\t12\t0\t40000\t0\tx@TEST.REALM\t0\t0\t0\t0\t0\t0\t0\t0\t-1;\n",
     "cannot read dump entry (unexpected large numeric field)"),
    # a negative length
    ("princ\t38\t12\t-1\t0\t0\tx@TEST.REALM\t0\t0\t0\t0\t0\t0\t0\t0\t-1;\n",
     "cannot read dump entry (unexpected negative numeric field)"),
    # bad hexadecimal in tagged data
    ("princ\t38\t12\t1\t0\t0\tx@TEST.REALM\t0\t0\t0\t0\t0\t0\t0\t0\t1\t4\tzz112233\t-1;\n",
     "cannot read tagged data contents"),
    # a key with three components
    ("princ\t38\t12\t0\t1\t0\tx@TEST.REALM\t0\t0\t0\t0\t0\t0\t0\t0\t3\t1\t18\t1\t00\t"
     "0\t0\t-1\t0\t0\t-1\t-1;\n", "cannot read key data contents"),
    # a name length past the end of the record: the name swallows what follows
    ("princ\t38\t999\t0\t0\t0\tx@TEST.REALM;\n", "cannot parse x@TEST.REALM;\nprinc"),
]


@pytest.mark.parametrize("record,message", BAD_RECORDS)
def test_malformed_record_is_not_promoted(rich, fresh, record, message):
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", dump, check=True)
    with open(dump) as f:
        text = f.read()
    bad = os.path.join(rich.dir, "bad")
    lines = text.splitlines(keepends=True)
    with open(bad, "w") as f:
        f.write("".join(lines[:3]) + record + "".join(lines[3:]))
    # into the realm itself: its live database stays as it was
    before = all_records(rich)
    res = rich.storetool("load", bad)
    assert res.returncode != 0
    assert message in res.stderr
    assert all_records(rich) == before
    assert not [f for f in os.listdir(rich.dir) if ".temp" in f]


def test_unstorable_record_fails_the_full_load(rich):
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", dump, check=True)
    bad = os.path.join(rich.dir, "bad")
    with open(dump) as f, open(bad, "w") as g:
        # a key without an encryption type is read but refused by the library
        g.write(f.read() + "princ\t38\t12\t0\t1\t0\tx@TEST.REALM\t0\t0\t0\t0\t0\t0\t0\t0\t"
                "1\t1\t0\t1\t00\t-1;\n")
    before = all_records(rich)
    res = rich.storetool("load", bad)
    assert res.returncode == 1
    assert "cannot store x@TEST.REALM(" in res.stderr
    assert all_records(rich) == before


def test_trash_at_the_end_of_a_record_is_reported_and_the_record_kept(rich, fresh):
    share_stash(rich, fresh)
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", dump, check=True)
    with open(dump) as f:
        text = f.read()
    text = text.replace("bare@TEST.REALM\t0\t0\t0\t0\t0\t0\t0\t0\t-1;\n",
                        "bare@TEST.REALM\t0\t0\t0\t0\t0\t0\t0\t0\t-1 junk here\n")
    odd = os.path.join(rich.dir, "odd")
    with open(odd, "w") as f:
        f.write(text)
    res = fresh.storetool("load", odd)
    assert res.returncode == 0, res.stderr
    assert "ignoring trash at end of line:  junk here\n" in res.stderr
    assert "bare@TEST.REALM" in by_name(all_records(fresh))


def test_killed_load_leaves_the_live_database_untouched(rich):
    rich.run("kdb_show", "bulk", "4000")
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", dump, check=True)
    rich.run("kdb_show", "bulk", "1")  # nothing new: same names, reloaded below
    before = all_records(rich)
    # -verbose names every stored principal on a pipe nobody reads: the load stalls half-way
    proc = subprocess.Popen([program("storetool"), "load", "-verbose", dump], env=rich.env,
                            cwd=rich.dir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if any(".temp" in f for f in os.listdir(rich.dir)):
            break
        time.sleep(0.05)
    time.sleep(0.5)
    assert proc.poll() is None
    proc.kill()
    proc.wait()
    proc.stderr.close()
    assert all_records(rich) == before
    # the next load replaces the abandoned temporary database
    res = rich.storetool("load", dump)
    assert res.returncode == 0, res.stderr


def test_update_load_writes_into_the_existing_database(rich, fresh):
    share_stash(rich, fresh)
    fresh.create(password=MASTER_PASSWORD)
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", dump, "alice@TEST.REALM", check=True)
    res = fresh.storetool("load", "-update", dump)
    assert res.returncode == 0, res.stderr
    names = fresh.names()
    assert "alice@TEST.REALM" in names and "krbtgt/TEST.REALM@TEST.REALM" in names


# ---- incremental propagation ------------------------------------------------------------------


def test_iprop_headers_and_conditional_dump(rich):
    enable_iprop(rich)
    rich.storetool("ark", "alice@" + REALM, check=True)
    ulog = rich.database + ".ulog"
    hdr = read_ulog_header(ulog)
    last_serial, last_sec, last_usec = hdr[9], hdr[6], hdr[7]
    assert last_serial >= 1
    d0 = os.path.join(rich.dir, "i0")
    rich.storetool("dump", "-i", d0, check=True)
    with open(d0) as f:
        assert f.readline() == "iprop %d %d %d\n" % (last_serial, last_sec, last_usec)
    d5 = os.path.join(rich.dir, "i5")
    rich.storetool("dump", "-i5", d5, check=True)
    with open(d5) as f:
        first = f.readline()
        rest = f.read()
    assert first == "ipropx 1 %d %d %d\n" % (last_serial, last_sec, last_usec)
    # the non-replicated fields are left out
    alice = [l for l in rest.splitlines() if "\talice@" in l][0].split("\t")
    assert alice[12:15] == ["0", "0", "0"]
    # a letter after -i reads as 0: the plain form
    dx = os.path.join(rich.dir, "ix")
    rich.storetool("dump", "-ix", dx, check=True)
    with open(dx) as f:
        assert f.readline().startswith("iprop ")

    # conditional: the second run writes nothing while the log still covers the dump
    rich.storetool("dump", "-i", "-c", d0, check=True)
    before = os.stat(d0).st_mtime_ns
    time.sleep(0.05)
    res = rich.storetool("dump", "-i", "-c", d0)
    assert res.returncode == 0
    assert os.stat(d0).st_mtime_ns == before
    # an existing file that is no iprop dump is not current
    plain = os.path.join(rich.dir, "plain")
    rich.storetool("dump", plain, check=True)
    res = rich.storetool("dump", "-i", "-c", plain)
    assert res.returncode == 0 and "Invalid iprop header" in res.stderr
    with open(plain) as f:
        assert f.readline().startswith("iprop ")


def test_full_iprop_load_seeds_the_update_log(rich, fresh):
    enable_iprop(rich)
    rich.storetool("ark", "alice@" + REALM, check=True)
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", "-i1", dump, check=True)
    with open(dump) as f:
        _, _, serial, sec, usec = f.readline().split()
    enable_iprop(fresh)
    share_stash(rich, fresh)
    res = fresh.storetool("load", dump)
    assert res.returncode == 1 and "dump header bad" in res.stderr
    res = fresh.storetool("load", "-i", dump)
    assert res.returncode == 0, res.stderr
    magic, version, pad, count, fs, fu, ls, lu, first, last, state, block = read_ulog_header(
        fresh.database + ".ulog")
    assert (magic, version, state, block) == (0x06662323, 1, 1, 2048)
    assert (last, ls, lu) == (int(serial), int(sec), int(usec))
    assert (first, fs, fu, count) == (0, 0, 0, 0)
    # a load that is no iprop load is refused while the log holds history
    rich_dump = os.path.join(rich.dir, "plain")
    rich.storetool("dump", rich_dump, check=True)
    res = rich.storetool("load", rich_dump)
    assert res.returncode == 1
    assert "Loads disallowed when iprop is enabled and a ulog is present" in res.stderr


def test_failed_iprop_load_clears_the_log_position(rich, fresh):
    enable_iprop(rich)
    rich.storetool("ark", "alice@" + REALM, check=True)
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", "-i1", dump, check=True)
    with open(dump) as f:
        text = f.read()
    bad = os.path.join(rich.dir, "bad")
    with open(bad, "w") as f:
        f.write(text + "nonsense\n")
    enable_iprop(fresh)
    share_stash(rich, fresh)
    res = fresh.storetool("load", "-i", bad)
    assert res.returncode == 1
    assert 'unknown record type "nonsense"' in res.stderr
    hdr = read_ulog_header(fresh.database + ".ulog")
    assert hdr[4:10] == (0, 0, 0, 0, 0, 0)
    assert not os.path.exists(fresh.database + ".mdb")


# ---- the KDC serves a loaded realm --------------------------------------------------------------


@pytest.mark.skipif(not have_programs("ticketsrvd", "kdc_test_realm"),
                    reason="ticketsrvd or kdc_test_realm is not built")
def test_kdc_serves_a_loaded_realm(srealm, fresh, monkeypatch):
    import socket
    from impacket.krb5 import constants, kerberosv5
    from impacket.krb5.types import Principal
    srealm.create()
    srealm.run("kdc_test_realm", "add", "alice", "-pw", "alice-pw")
    dump = os.path.join(srealm.dir, "dump")
    srealm.storetool("dump", dump, check=True)
    share_stash(srealm, fresh)
    fresh.storetool("load", dump, check=True)
    fresh.start_daemon("ticketsrvd", "-n", port=fresh.kdc_port)
    real = socket.getaddrinfo

    def to_test_kdc(host, port, *args, **kw):
        return real(host, fresh.kdc_port if port == 88 else port, *args, **kw)

    monkeypatch.setattr(kerberosv5.socket, "getaddrinfo", to_test_kdc)
    client = Principal("alice", type=constants.PrincipalNameType.NT_PRINCIPAL.value)
    tgt = kerberosv5.getKerberosTGT(client, "alice-pw", REALM, "", "", "", "127.0.0.1")
    assert tgt[0]


def test_update_load_of_an_iprop_dump(rich, fresh):
    # The extensible header selects the version-7 policy records also with -update; the
    # position is not copied and the load itself is not logged.
    enable_iprop(rich)
    rich.storetool("ark", "alice@" + REALM, check=True)
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", "-i1", dump, check=True)
    enable_iprop(fresh)
    share_stash(rich, fresh)
    fresh.create(password=MASTER_PASSWORD)
    fresh.storetool("ark", "krbtgt/" + REALM, check=True)
    before = read_ulog_header(fresh.database + ".ulog")
    res = fresh.storetool("load", "-i", "-update", dump)
    assert res.returncode == 0, res.stderr
    assert read_ulog_header(fresh.database + ".ulog") == before
    got = by_name(all_records(fresh))
    assert got["policy:pol1"]["keysalts"] == "aes256-cts:normal,aes128-cts:special"
    assert got["alice@TEST.REALM"]["keys"] == by_name(all_records(rich))["alice@TEST.REALM"]["keys"]


def test_full_load_of_an_old_version_creates_the_administration_principals(rich, fresh):
    from conftest import canonical_host
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", "-b6", dump, check=True)
    with open(dump) as f:
        lines = f.readlines()
    without = os.path.join(rich.dir, "without")
    with open(without, "w") as f:
        f.writelines(l for l in lines if "\tregctl/" not in l)
    share_stash(rich, fresh)
    res = fresh.storetool("load", without)
    assert res.returncode == 0, res.stderr
    names = fresh.names()
    for n in ("regctl/admin", "regctl/changepw", "regctl/" + canonical_host()):
        assert n + "@" + REALM in names
    # made with random keys and the table's attributes
    changepw = fresh.entry("regctl/changepw@" + REALM)
    assert changepw["attributes"] == 0x2004 and changepw["max_life"] == 300
    assert changepw["keys"]
    # a version-7 dump makes none
    fresh2 = StoreRealm(os.path.join(fresh.dir, "again"))
    share_stash(rich, fresh2)
    seven = os.path.join(rich.dir, "seven")
    rich.storetool("dump", seven, "K/M@.*", "krbtgt/.*", check=True)
    fresh2.storetool("load", seven, check=True)
    assert not [n for n in fresh2.names() if n.startswith("regctl/")]


def test_dump_without_the_master_key_still_writes_every_record(rich):
    dump = os.path.join(rich.dir, "dump")
    rich.storetool("dump", dump, check=True)
    with open(dump) as f:
        full = f.read()
    os.unlink(rich.stash)
    res = rich.storetool("dump", os.path.join(rich.dir, "again"))
    assert res.returncode == 1
    assert "Warning: proceeding without master key" in res.stderr
    with open(os.path.join(rich.dir, "again")) as f:
        assert f.read() == full


def test_keyboard_master_key_conversion(rich, fresh):
    from harness.realm import answer_prompts
    import pexpect
    dump = os.path.join(rich.dir, "dump")
    child = rich.spawn("storetool", "dump", "-mkey_convert", dump)
    child.expect("Please enter new master key....")
    answer_prompts(child, [("Enter KDC database master key", "other-pw"),
                           ("verify", "other-pw")])
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    # the dump loads into a realm whose stash holds the new key
    fresh.create(password="other-pw")
    for f in fresh.db_files():
        os.unlink(os.path.join(fresh.dir, f))
    res = fresh.storetool("load", dump)
    assert res.returncode == 0, res.stderr
    alice = fresh.entry("alice")
    assert alice["mkvno"] == 2
    assert [k["digest"] for k in alice["keys"]] == [k["digest"] for k in rich.entry("alice")["keys"]]
