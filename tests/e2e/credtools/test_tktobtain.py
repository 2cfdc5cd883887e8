"""tktobtain against a test realm served by our ticketsrvd: passwords through a pseudo-terminal
and through a pipe, keytabs, the request options, cache selection in a collection, FAST armor,
and the messages and exit statuses of its failures."""

import os
import re
import subprocess
import time

import pexpect
import pytest

from credtools_helpers import REALM, needs, needs_kdc, needs_tgs, write_keytab
from harness.realm import Realm, program

pytestmark = [needs_kdc, needs("tktobtain", "tktshow")]

F_FORWARDABLE, F_PROXIABLE, F_POSTDATED, F_INVALID = 0x40000000, 0x10000000, 0x02000000, 0x01000000
F_RENEWABLE, F_INITIAL, F_PRE_AUTH = 0x00800000, 0x00400000, 0x00200000



def obtain(realm, *args, password="userpass", check=True):
    """tktobtain with the password on its standard input (not a terminal)."""
    return realm.run("tktobtain", *args, input=None if password is None else password + "\n",
                     check=check)


def creds_of(path):
    """(default principal, [credentials]) of a cache file as impacket's loader reads it."""
    from impacket.krb5.ccache import CCache
    cc = CCache.loadFile(path)
    princ = cc.principal.prettyPrint().decode()
    out = []
    for c in cc.credentials:
        server = c["server"].prettyPrint().decode()
        out.append({
            "client": c["client"].prettyPrint().decode(),
            "server": server,
            "flags": c["tktflags"],
            "auth": c["time"]["authtime"],
            "start": c["time"]["starttime"],
            "end": c["time"]["endtime"],
            "renew": c["time"]["renew_till"],
            "config": server.startswith("riv5_ccache_conf_data"),
        })
    return princ, out


def tgt_of(path):
    princ, creds = creds_of(path)
    tgts = [c for c in creds if c["server"] == "krbtgt/%s@%s" % (REALM, REALM)]
    assert len(tgts) == 1, creds
    return princ, tgts[0]


def test_password_through_terminal(realm):
    child = realm.spawn("tktobtain", "user")
    child.expect_exact("Password for user@%s: " % REALM)
    child.sendline("userpass")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, child.before
    princ, tgt = tgt_of(realm.ccache)
    assert princ == "user@" + REALM
    assert tgt["flags"] & F_INITIAL
    listing = realm.run("tktshow").stdout
    assert "Default principal: user@%s" % REALM in listing
    assert "krbtgt/%s@%s" % (REALM, REALM) in listing


def test_wrong_password_through_terminal(realm):
    child = realm.spawn("tktobtain", "puser")
    child.expect_exact("Password for puser@%s: " % REALM)
    child.sendline("not-the-password")
    child.expect_exact("tktobtain: Password incorrect while getting initial credentials")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert not os.path.exists(realm.ccache)


@pytest.mark.parametrize("name,password", [("user", "userpass"), ("puser", "ppass")])
def test_password_through_pipe(realm, name, password):
    obtain(realm, name, password=password)
    princ, tgt = tgt_of(realm.ccache)
    assert princ == "%s@%s" % (name, REALM)
    if name == "puser":
        assert tgt["flags"] & F_PRE_AUTH


def test_status_of_the_result(realm):
    assert realm.run("tktshow", "-s", check=False).returncode == 1
    obtain(realm, "user")
    r = realm.run("tktshow", "-s", check=False)
    assert r.returncode == 0 and r.stdout == ""


def test_wrong_password_and_unknown_principal(realm):
    r = obtain(realm, "user", password="wrong", check=False)
    assert r.returncode == 1
    assert r.stderr.strip().endswith("tktobtain: Password incorrect while getting initial credentials")

    r = obtain(realm, "nobody", check=False)
    assert r.returncode == 1
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("tktobtain: ") and last.endswith(" while getting initial credentials")
    # The library's text for the code, or the KDC's own text for it.
    assert "not found" in last or "CLIENT_NOT_FOUND" in last
    assert not os.path.exists(realm.ccache)


def test_principal_of_the_cache_is_reused(realm):
    obtain(realm, "other", password="otherpass")
    r = obtain(realm, "-V", password="otherpass")
    assert "Using principal: other@%s" % REALM in r.stderr
    assert "Using default cache: FILE:%s" % realm.ccache in r.stderr
    assert "Authenticated to Kerberos v5" in r.stderr


def test_lifetime_renewable_and_flags(realm):
    obtain(realm, "-l", "1h", "-r", "2d", "-f", "-p", "user")
    _, tgt = tgt_of(realm.ccache)
    assert abs((tgt["end"] - tgt["start"]) - 3600) <= 5
    assert tgt["flags"] & F_RENEWABLE
    assert abs((tgt["renew"] - tgt["start"]) - 2 * 86400) <= 5
    assert tgt["flags"] & F_FORWARDABLE and tgt["flags"] & F_PROXIABLE
    flags_line = [l for l in realm.run("tktshow", "-f").stdout.splitlines() if "Flags:" in l]
    assert flags_line and "F" in flags_line[0] and "P" in flags_line[0] and "R" in flags_line[0]

    obtain(realm, "-F", "-P", "user")
    _, tgt = tgt_of(realm.ccache)
    assert not tgt["flags"] & F_FORWARDABLE and not tgt["flags"] & F_PROXIABLE
    assert not tgt["flags"] & F_RENEWABLE


def test_no_addresses_and_local_addresses(realm):
    obtain(realm, "-A", "user")
    assert "Addresses: (none)" in realm.run("tktshow", "-a", "-n").stdout
    r = obtain(realm, "-a", "user", check=False)
    assert r.returncode == 0, r.stderr


def test_postdated_ticket(realm):
    obtain(realm, "-s", "1h", "user")
    _, tgt = tgt_of(realm.ccache)
    assert tgt["flags"] & F_POSTDATED and tgt["flags"] & F_INVALID
    assert tgt["start"] - time.time() > 3000


@needs_tgs
def test_postdated_then_validated(realm):
    obtain(realm, "-s", "3s", "user")
    _, tgt = tgt_of(realm.ccache)
    assert tgt["flags"] & F_INVALID
    time.sleep(5)
    r = realm.run("tktobtain", "-V", "-v")
    assert "Initialized cache" in r.stderr and "Stored credentials" in r.stderr
    _, tgt = tgt_of(realm.ccache)
    assert not tgt["flags"] & F_INVALID


@needs_tgs
def test_renew(realm):
    obtain(realm, "-l", "1h", "-r", "2d", "user")
    _, before = tgt_of(realm.ccache)
    time.sleep(2)
    realm.run("tktobtain", "-R")
    princ, after = tgt_of(realm.ccache)
    assert princ == "user@" + REALM
    assert after["start"] > before["start"]
    assert after["renew"] == before["renew"]


@needs_tgs
def test_renew_of_a_ticket_that_is_not_renewable(realm):
    obtain(realm, "user")
    r = realm.run("tktobtain", "-R", check=False)
    assert r.returncode == 1
    assert r.stderr.strip().endswith("while renewing credentials")


def test_validate_without_a_cache(realm):
    r = realm.run("tktobtain", "-v", "user", check=False)
    assert r.returncode == 1
    assert r.stderr.strip().endswith("while validating credentials")


def test_named_cache_and_service(realm, tmp_path):
    cache = str(tmp_path / "named")
    obtain(realm, "-c", "FILE:" + cache, "-S", "regctl/changepw", "user")
    princ, creds = creds_of(cache)
    assert princ == "user@" + REALM
    servers = [c["server"] for c in creds if not c["config"]]
    assert servers == ["regctl/changepw@" + REALM]
    assert not os.path.exists(realm.ccache)


def test_keytab(realm, tmp_path):
    kt = str(tmp_path / "kt")
    write_keytab(kt, "ktuser", "ktuserpass")
    r = obtain(realm, "-V", "-k", "-t", "FILE:" + kt, "ktuser", password=None)
    assert "Using keytab: FILE:%s" % kt in r.stderr
    princ, _ = tgt_of(realm.ccache)
    assert princ == "ktuser@" + REALM

    # A keytab without -k forces it.
    r = obtain(realm, "-t", kt, "ktuser", password=None)
    assert "keytab specified, forcing -k" in r.stderr

    # The default client keytab.
    env_run = dict(realm.env, RIV5_CLIENT_KTNAME="FILE:" + kt)
    res = subprocess.run([program("tktobtain"), "-k", "-i", "ktuser"], env=env_run,
                         capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert res.returncode == 0, res.stderr


def test_keytab_with_a_wrong_key_and_a_missing_keytab(realm, tmp_path):
    kt = str(tmp_path / "kt")
    write_keytab(kt, "ktuser", "not-its-password")
    r = obtain(realm, "-k", "-t", kt, "ktuser", password=None, check=False)
    assert r.returncode == 1
    assert r.stderr.strip().endswith("while getting initial credentials")

    r = obtain(realm, "-k", "-t", str(tmp_path / "absent"), "ktuser", password=None, check=False)
    assert r.returncode == 1
    # The missing file itself, not a keytab without a matching key.
    assert r.stderr.strip().endswith("Keytab FILE:%s: No such file or directory while getting "
                                     "initial credentials" % (tmp_path / "absent"))


def test_keytab_name_that_only_begins_like_the_database_keytab(realm, tmp_path):
    # "KDBbackup.kt" is a file keytab, not the realm database.
    write_keytab(os.path.join(realm.dir, "KDBbackup.kt"), "ktuser", "ktuserpass")
    obtain(realm, "-k", "-t", "KDBbackup.kt", "ktuser", password=None)
    princ, _ = tgt_of(realm.ccache)
    assert princ == "ktuser@" + REALM


def test_fast_armor_cache(realm, tmp_path):
    armor = "FILE:" + str(tmp_path / "armor")
    obtain(realm, "-c", armor, "other", password="otherpass")
    r = obtain(realm, "-T", armor, "puser", password="ppass", check=False)
    assert r.returncode == 0, r.stderr
    princ, _ = tgt_of(realm.ccache)
    assert princ == "puser@" + REALM
    config = realm.run("tktshow", "-C").stdout
    assert re.search(r"fast_avail.*yes", config), config
    assert re.search(r"pa_type.*138", config), config

    # A named armor cache that holds nothing is an error.
    r = obtain(realm, "-T", "FILE:" + str(tmp_path / "none"), "puser", password="ppass",
               check=False)
    assert r.returncode == 1
    assert r.stderr.strip().endswith("while getting initial credentials")


def test_preauth_attributes(realm):
    r = obtain(realm, "-V", "-X", "flag", "-X", "a=b=c", "user")
    assert "PA Option flag = yes" in r.stderr
    assert "PA Option a = b=c" in r.stderr


def test_collection_caches_and_switching(realm, tmp_path):
    coll = str(tmp_path / "coll")
    os.mkdir(coll)
    env = dict(realm.env, RIV5CCNAME="DIR:" + coll)

    def run(*args, password):
        res = subprocess.run([program("tktobtain"), *args], env=env, input=password + "\n",
                             capture_output=True, text=True, timeout=60)
        assert res.returncode == 0, res.stderr
        return res

    def primary():
        with open(os.path.join(coll, "primary")) as f:
            return f.read().strip()

    r = run("-V", "user", password="userpass")
    assert "Using new cache: DIR::" in r.stderr
    first = primary()
    r = run("-V", "other", password="otherpass")
    assert "Using new cache: DIR::" in r.stderr
    second = primary()
    assert first != second
    r = run("-V", "user", password="userpass")
    assert "Using existing cache: DIR::%s" % os.path.join(coll, first) in r.stderr
    assert primary() == first

    # A named cache is used as is and the primary cache stays.
    r = run("-V", "-c", "DIR::" + os.path.join(coll, second), "other", password="otherpass")
    assert "Using specified cache:" in r.stderr
    assert primary() == first

    # tktshow lists the collection and shows every cache of it.
    listing = subprocess.run([program("tktshow"), "-l"], env=env, capture_output=True,
                             text=True, timeout=60).stdout
    rows = [l.split() for l in listing.splitlines()[2:] if l.strip()]
    assert sorted(r[0] for r in rows) == ["other@" + REALM, "user@" + REALM]
    assert [r[1] for r in rows if r[0] == "user@" + REALM] == ["DIR::" + os.path.join(coll, first)]
    everything = subprocess.run([program("tktshow"), "-A"], env=env, capture_output=True,
                                text=True, timeout=60).stdout
    assert everything.count("Default principal:") == 2
    assert everything.count("krbtgt/%s@%s" % (REALM, REALM)) == 2


OPTION_ERRORS = [
    (["-l", "0"], "Bad lifetime value 0"),
    (["-l", "bogus"], "Bad lifetime value bogus"),
    (["-r", "0"], "Bad lifetime value 0"),
    (["-s", "bogus"], "Bad start time value bogus"),
    (["-f", "-F"], "Only one of -f and -F allowed"),
    (["-p", "-P"], "Only one of -p and -P allowed"),
    (["-a", "-A"], "Only one of -a and -A allowed"),
    (["-t", "kt", "-i"], "Only one of -t and -i allowed"),
    (["-t", "a", "-t", "b"], "Only one -t option allowed."),
    (["-c", "a", "-c", "b"], "Only one -c option allowed"),
    (["-I", "a", "-I", "b"], "Only one -I option allowed"),
    (["-T", "a", "-T", "b"], "Only one armor_ccache"),
    (["user", "extra", "more"], 'Extra arguments (starting with "extra").'),
    (["-Z"], "invalid option"),
]


@pytest.mark.parametrize("args,message", OPTION_ERRORS)
def test_option_errors(tmp_path, args, message):
    r = Realm(tmp_path / "r").run("tktobtain", *args, check=False)
    assert r.returncode == 2
    assert message in r.stderr
    assert "Usage: tktobtain [-V] [-l lifetime]" in r.stderr
    assert "    options:\t-V verbose\n" in r.stderr
    assert r.stderr.rstrip().endswith("-X <attribute>[=<value>]")


def test_kerberos_4_option(tmp_path):
    r = Realm(tmp_path / "r").run("tktobtain", "-4", "-Z", "user", check=False)
    assert r.returncode == 3
    assert r.stderr == "Kerberos 4 is no longer supported\n"


def test_keytab_without_a_principal_needs_a_realm_for_the_host(tmp_path):
    # The test configuration maps only "localhost" to a realm.
    import socket
    if socket.gethostname().lower().startswith("localhost"):
        pytest.skip("this host's name has a realm mapping in the test configuration")
    r = Realm(tmp_path / "r").run("tktobtain", "-V", "-k", check=False)
    assert r.returncode == 1
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("tktobtain: Cannot determine the realm for the host (principal host/")


def test_anonymous_and_input_cache_names(realm, tmp_path):
    r = obtain(realm, "-V", "-n", password=None, check=False)
    assert "Using principal: WELLKNOWN/ANONYMOUS@%s" % REALM in r.stderr
    assert r.returncode == 1
    assert r.stderr.strip().endswith("while getting initial credentials")

    incache = "FILE:" + str(tmp_path / "in")
    obtain(realm, "-c", incache, "other", password="otherpass")
    r = obtain(realm, "-V", "-I", incache, "user")
    assert "Using specified input cache: %s" % incache in r.stderr
    assert tgt_of(realm.ccache)[0] == "user@" + REALM


def test_keys_from_the_realm_database(realm):
    r = obtain(realm, "-V", "-k", "-t", "KDB:", "ktuser", password=None, check=False)
    assert r.returncode == 0, r.stderr
    assert "Using keytab: KDB:" in r.stderr
    princ, tgt = tgt_of(realm.ccache)
    assert princ == "ktuser@" + REALM
    assert tgt["flags"] & F_INITIAL

    r = obtain(realm, "-k", "-t", "KDB:", "nobody", password=None, check=False)
    assert r.returncode == 1
    assert r.stderr.strip().endswith("while getting initial credentials")


def test_database_keys_of_a_realm_without_a_database(realm):
    r = obtain(realm, "-k", "-t", "KDB:", "someone@NO.SUCH.REALM", password=None, check=False)
    assert r.returncode == 1
    assert r.stderr.strip().endswith("while setting up KDB keytab for realm NO.SUCH.REALM")


def test_enterprise_name_canonicalized(realm):
    r = obtain(realm, "-V", "-C", "-E", "user@" + REALM)
    assert "Using principal: user\\@%s@%s" % (REALM, REALM) in r.stderr
    # The cache is made for the name the KDC returned.
    princ, tgt = tgt_of(realm.ccache)
    assert princ == "user@" + REALM and tgt["client"] == "user@" + REALM


@pytest.mark.skipif(os.getuid() != 0, reason="needs to run the program as a user id of no account")
def test_user_without_an_account():
    import pwd
    import shutil
    import tempfile
    uid = next(u for u in range(54321, 64000) if not _has_account(pwd, u))
    # A configuration the other user id can read.
    top = tempfile.mkdtemp(prefix="credtools-")
    try:
        os.chmod(top, 0o755)
        r = Realm(os.path.join(top, "r"))
        os.chmod(r.dir, 0o755)
        os.chmod(r.config, 0o644)
        res = subprocess.run([program("tktobtain")], env=r.env, capture_output=True, text=True,
                             timeout=60, stdin=subprocess.DEVNULL,
                             preexec_fn=lambda: os.setuid(uid))
    finally:
        shutil.rmtree(top)
    assert res.returncode == 1
    assert res.stderr == "Unable to identify user\n"


def _has_account(pwd, uid):
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        return False


def test_expired_password_change_refused(realm):
    """An expired password is changed through tktobtain's prompter; a refusal ends the run."""
    from chpw_fixture import ChpwServer
    from credtools_helpers import CHPW_PASSWORD
    realm.run("kdc_test_realm", "add", "pwexp", "-pw", "oldpass", "-pwexpire", "1000000")
    server = ChpwServer(REALM, CHPW_PASSWORD, realm.kpasswd_port, host=realm.kdc_host)
    server.result = (4, b"Password is too short")
    try:
        child = realm.spawn("tktobtain", "pwexp")
        child.expect_exact("Password for pwexp@%s: " % REALM)
        child.sendline("oldpass")
        child.expect_exact("The password has expired and must be changed now.")
        child.expect_exact("Enter new password: ")
        child.sendline("np")
        child.expect_exact("Enter it again: ")
        child.sendline("np")
        child.expect(pexpect.EOF)
        out = child.before
        child.close()
    finally:
        server.stop()
    assert child.exitstatus == 1
    assert out.strip().endswith("while getting initial credentials")
    assert set(server.received) == {b"np"}, server.errors
