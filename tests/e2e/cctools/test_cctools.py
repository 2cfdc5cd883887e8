"""tktshow, ccpick and tktpurge over caches and keytabs written through the library."""

import os
import re
import time

import pytest

from harness.realm import have_programs, program

pytestmark = pytest.mark.skipif(
    not have_programs("tktshow", "ccpick", "tktpurge", "riv5cctool"), reason="tools not built")

REALM = "TEST.REALM"
F_FORWARDABLE, F_RENEWABLE, F_INITIAL, F_PRE_AUTH = 0x40000000, 0x00800000, 0x00400000, 0x00200000


def der(tag, body):
    n = len(body)
    if n < 128:
        length = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + body


def ctx(n, body):
    return der(0xA0 | n, body)


def integer(v):
    return der(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def gstring(s):
    return der(0x1B, s.encode())


def encoded_ticket(enctype=18):
    """A DER Ticket (RFC 4120 section 5.3) whose enc-part claims the given enctype."""
    sname = der(0x30, ctx(0, integer(2)) + ctx(1, der(0x30, gstring("krbtgt") + gstring(REALM))))
    enc = der(0x30, ctx(0, integer(enctype)) + ctx(1, integer(1)) + ctx(2, der(0x04, bytes(32))))
    body = der(0x30, ctx(0, integer(5)) + ctx(1, gstring(REALM)) + ctx(2, sname) + ctx(3, enc))
    return der(0x61, body).hex()


class Tools:
    def __init__(self, realm):
        self.realm = realm

    def cc(self, *args):
        return self.realm.run("riv5cctool", *args)

    def init_cache(self, name, client):
        self.cc("cc-init", name, client)

    def store(self, name, client, server, end, flags=0, renew=0, start=None, enctype=18,
              ticket="00"):
        now = int(time.time())
        self.cc("cc-store", name, client, server, str(enctype), "11" * 32, str(now - 60),
                str(now - 60 if start is None else start), str(end), str(renew), str(flags), ticket)

    def show(self, *args, check=False):
        return self.realm.run("tktshow", *args, check=check)


@pytest.fixture
def tools(realm):
    return Tools(realm)


def test_cache_listing(tools, realm):
    name = "FILE:" + os.path.join(realm.dir, "cc1")
    client = "alice@" + REALM
    now = int(time.time())
    tools.init_cache(name, client)
    tools.store(name, client, "krbtgt/%s@%s" % (REALM, REALM), now + 3600,
                flags=F_FORWARDABLE | F_RENEWABLE | F_INITIAL | F_PRE_AUTH, renew=now + 7200,
                ticket=encoded_ticket(18))
    tools.store(name, "bob@" + REALM, "host/server@" + REALM, now + 3600, enctype=17)
    res = tools.show("-f", "-e", name)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0] == "Ticket cache: %s" % name
    assert lines[1] == "Default principal: " + client
    assert lines[2] == ""
    # A 17-character time format: 5 blanks after "Valid starting", 12 after "Expires".
    assert lines[3] == "Valid starting     Expires            Service principal"
    assert lines[4].endswith("  krbtgt/%s@%s" % (REALM, REALM))
    assert "renew until " in lines[5]
    assert "Flags: FRIA" in res.stdout
    assert "Etype (skey, tkt): aes256-cts-hmac-sha1-96, aes256-cts-hmac-sha1-96" in res.stdout
    assert "\tfor client bob@%s" % REALM in res.stdout

    res = tools.show("-a", "-n", name)
    assert "\tAddresses: (none)" in res.stdout


def test_status_only(tools, realm):
    now = int(time.time())
    good = "FILE:" + os.path.join(realm.dir, "good")
    tools.init_cache(good, "alice@" + REALM)
    tools.store(good, "alice@" + REALM, "krbtgt/%s@%s" % (REALM, REALM), now + 3600)
    cross = "FILE:" + os.path.join(realm.dir, "cross")
    tools.init_cache(cross, "alice@" + REALM)
    tools.store(cross, "alice@" + REALM, "krbtgt/OTHER.REALM@" + REALM, now + 3600)
    expired = "FILE:" + os.path.join(realm.dir, "expired")
    tools.init_cache(expired, "alice@" + REALM)
    tools.store(expired, "alice@" + REALM, "krbtgt/%s@%s" % (REALM, REALM), now - 10, start=now - 100)
    missing = "FILE:" + os.path.join(realm.dir, "missing")
    for name, status in [(good, 0), (cross, 1), (expired, 1), (missing, 1)]:
        res = tools.show("-s", name)
        assert (res.returncode, res.stdout, res.stderr) == (status, "", ""), name


def test_configuration_entries_only_with_C(tools, realm):
    name = "FILE:" + os.path.join(realm.dir, "conf")
    now = int(time.time())
    tools.init_cache(name, "alice@" + REALM)
    tools.store(name, "alice@" + REALM, "riv5_ccache_conf_data/pa_type/krbtgt\\/%s\\@%s@X-CACHECONF:"
                % (REALM, REALM), 0, ticket=b"a\tb".hex())
    tools.store(name, "alice@" + REALM, "krbtgt/%s@%s" % (REALM, REALM), now + 3600)
    plain = tools.show(name).stdout
    assert "config:" not in plain
    shown = tools.show("-C", name).stdout
    assert re.search(r"config: pa_type\(krbtgt/%s@%s\) = a\\011b" % (REALM, REALM), shown), shown


def test_collection_listing_switch_and_destroy(tools, realm):
    coll = os.path.join(realm.dir, "coll")
    os.mkdir(coll, 0o700)
    env = dict(realm.env, RIV5CCNAME="DIR:" + coll)
    now = int(time.time())

    def run(prog, *args):
        import subprocess
        return subprocess.run([program(prog), *args], env=env, capture_output=True, text=True)

    a = "DIR::" + os.path.join(coll, "tktA")
    b = "DIR::" + os.path.join(coll, "tktB")
    tools.init_cache(a, "alice@" + REALM)
    tools.store(a, "alice@" + REALM, "krbtgt/%s@%s" % (REALM, REALM), now + 3600)
    tools.init_cache(b, "bob@" + REALM)
    tools.store(b, "bob@" + REALM, "krbtgt/%s@%s" % (REALM, REALM), now - 10, start=now - 100)

    res = run("tktshow", "-l")
    lines = res.stdout.splitlines()
    assert lines[0].startswith("Principal name") and lines[1].startswith("--------------")
    rows = {l.split()[0]: l for l in lines[2:]}
    assert not rows["alice@" + REALM].endswith("(Expired)")
    assert rows["bob@" + REALM].endswith("(Expired)")

    assert run("ccpick", "-c", b).returncode == 0
    assert "Default principal: bob@" + REALM in run("tktshow").stdout
    assert run("ccpick", "-p", "alice@" + REALM).returncode == 0
    assert "Default principal: alice@" + REALM in run("tktshow").stdout

    res = run("ccpick", "-p", "nobody@" + REALM)
    assert res.returncode == 1
    assert "while searching for ccache for nobody@" + REALM in res.stderr
    res = run("ccpick", "-c", a, "-p", "alice@" + REALM)
    assert res.returncode == 2
    assert "Only one -c or -p option allowed" in res.stderr and "Usage: ccpick" in res.stderr
    res = run("ccpick")
    assert res.returncode == 2 and "One of -c or -p must be specified" in res.stderr

    res = run("tktshow", "-A")
    assert "Default principal: alice@" + REALM in res.stdout
    assert "Default principal: bob@" + REALM in res.stdout

    assert run("tktpurge", "-c", b).returncode == 0
    assert "bob@" not in run("tktshow", "-l").stdout
    res = run("tktpurge", "-A")
    assert (res.returncode, res.stdout, res.stderr) == (0, "", "")
    assert run("tktshow", "-l").returncode == 1
    res = run("tktpurge", "-A")
    assert (res.returncode, res.stdout, res.stderr) == (0, "", "")


def test_tktpurge_single_cache_and_usage(tools, realm):
    name = os.path.join(realm.dir, "ccache")
    tools.init_cache("FILE:" + name, "alice@" + REALM)
    res = realm.run("tktpurge", check=False)  # the realm's default cache
    assert res.returncode == 0 and not os.path.exists(name)
    res = realm.run("tktpurge", check=False)
    assert res.returncode == 0
    assert "while destroying cache" in res.stderr
    assert "NOT" not in res.stderr
    res = realm.run("tktpurge", "-c", "FILE:" + name, "extra", check=False)
    assert res.returncode == 2 and "Usage: tktpurge [-A] [-q] [-c cache_name]" in res.stderr
    res = realm.run("tktpurge", "-4", check=False)
    assert res.returncode == 3 and "Kerberos 4 is no longer supported" in res.stderr


def test_keytab_listing(tools, realm):
    kt = "FILE:" + os.path.join(realm.dir, "list.keytab")
    tools.cc("kt-add", kt, "host/server@" + REALM, "3", "18", "ab" * 32, "1700000000")
    tools.cc("kt-add", kt, "host/server@" + REALM, "3", "17", "cd" * 16, "1700000000")
    res = tools.show("-k", kt)
    assert res.stdout.splitlines() == [
        "Keytab name: " + kt,
        "KVNO Principal",
        "---- " + "-" * 74,
        "   3 host/server@" + REALM,
        "   3 host/server@" + REALM,
    ]
    res = tools.show("-k", "-t", "-e", "-K", kt)
    lines = res.stdout.splitlines()
    assert lines[1] == "KVNO Timestamp" + " " * 9 + "Principal"
    assert lines[2] == "---- " + "-" * 17 + " " + "-" * 56
    assert lines[3].endswith("host/server@%s (aes256-cts-hmac-sha1-96)  (0x%s)" % (REALM, "ab" * 32))
    assert lines[4].endswith("(aes128-cts-hmac-sha1-96)  (0x%s)" % ("cd" * 16))


@pytest.mark.parametrize("args", [["-k", "-f"], ["-n"], ["-t"], ["-K"], ["-l", "-A"], ["-l", "-s"],
                                  ["-k", "-s"], ["-k", "-a"], ["-k", "-l"], ["-c", "-k"], ["-x"],
                                  ["a", "b"]])
def test_tktshow_usage(tools, args):
    res = tools.show(*args)
    assert res.returncode == 1
    assert "Usage: tktshow [-e] [-V]" in res.stderr


def test_tktshow_version_and_v4(tools):
    res = tools.show("-V")
    assert res.returncode == 0 and re.match(r"\S+ version \S+\n$", res.stdout)
    res = tools.show("-4")
    assert res.returncode == 3 and "Kerberos 4 is no longer supported" in res.stderr
