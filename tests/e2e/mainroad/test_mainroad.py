"""The main road with the system's own programs only: storetool create, regctl.local addprinc and
ktadd, ticketsrvd with two workers, tktobtain with a password typed on a pseudo-terminal and with
a keytab, tktshow, tktprobe, renewal and validation, tktpurge; every client step over UDP and
over TCP."""

import os
import subprocess
import time

import pexpect
import pytest

from roadlib import Client, PREAUTH_PASSWORD, USER_PASSWORD, needs, needs_realm, needs_tgs

pytestmark = [needs_realm, needs("tktobtain", "tktshow")]


def obtain_with_terminal(client, principal, password, *args):
    child = client.spawn("tktobtain", *args, principal)
    child.expect_exact("Password for %s@%s: " % (principal, client.realm.name))
    child.sendline(password)
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, child.before


def tgs_name(realm):
    return "krbtgt/%s@%s" % (realm.name, realm.name)


def test_realm_made_from_nothing(road):
    # storetool made the database and the stash; regctl.local the principals and the keytab.
    assert os.path.exists(road.stash)
    names = road.admin("listprincs").split()
    for n in ("alice", "bob", "host/svc.road.test", "krbtgt/ROAD.TEST"):
        assert "%s@ROAD.TEST" % n in names
    listing = road.run("tktshow", "-k", "-e", road.service_keytab).stdout
    assert "host/svc.road.test@ROAD.TEST (aes256-cts-hmac-sha1-96)" in listing
    assert "host/svc.road.test@ROAD.TEST (aes128-cts-hmac-sha1-96)" in listing


def test_kdc_runs_two_workers(road):
    deadline = time.monotonic() + 20
    kids = []
    while time.monotonic() < deadline:
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(road.kdc_proc.pid)],
                             capture_output=True, text=True).stdout
        kids = out.split()
        if len(kids) == 2:
            break
        time.sleep(0.05)
    assert len(kids) == 2


def test_password_over_terminal(client):
    status, out = obtain_with_terminal(client, "alice", USER_PASSWORD, "-f", "-r", "2d")
    assert status == 0, out
    listing = client.run("tktshow").stdout
    assert "Ticket cache: %s" % client.env["RIV5CCNAME"] in listing
    assert "Default principal: alice@ROAD.TEST" in listing
    tgt = client.listing()[tgs_name(client.realm)]
    assert "I" in tgt["flags"] and "F" in tgt["flags"] and "R" in tgt["flags"]
    assert tgt["etypes"] == ("aes256-cts-hmac-sha1-96", "aes256-cts-hmac-sha1-96")
    assert tgt["renew"] is not None
    assert client.run("tktshow", "-s", check=False).returncode == 0


def test_wrong_password_over_terminal(client):
    status, out = obtain_with_terminal(client, "alice", "not-" + USER_PASSWORD)
    assert status == 1
    assert "tktobtain: Password incorrect while getting initial credentials" in out
    assert not os.path.exists(client.cache)


def test_preauthenticated_principal(client):
    status, out = obtain_with_terminal(client, "bob", PREAUTH_PASSWORD)
    assert status == 0, out
    tgt = client.listing()[tgs_name(client.realm)]
    assert "A" in tgt["flags"] and "I" in tgt["flags"]


@pytest.mark.parametrize("name", ["u-aes128", "u-sha384", "u-sha256"])
def test_users_of_each_enctype(client, name):
    from roadlib import ENCTYPE_USERS
    # The user has a key of that one enctype, so the exchange used it.
    keys = [l for l in client.realm.admin("getprinc " + name).splitlines() if l.startswith("Key:")]
    assert keys == ["Key: vno 1, %s, normal" % ENCTYPE_USERS[name]]
    client.run("tktobtain", name, input=USER_PASSWORD + "\n")
    tgt = client.listing()[tgs_name(client.realm)]
    # The session key follows the client's preference; the ticket is in the TGS key.
    assert tgt["etypes"][1] == "aes256-cts-hmac-sha1-96"
    res = client.run("tktobtain", name, input="not-" + USER_PASSWORD + "\n", check=False)
    assert res.returncode == 1
    assert "Password incorrect while getting initial credentials" in res.stderr


def test_keytab(client):
    realm = client.realm
    client.run("tktobtain", "-k", "-t", realm.service_keytab, realm.service)
    listing = client.run("tktshow").stdout
    assert "Default principal: %s" % realm.service in listing
    assert tgs_name(realm) in listing


@needs("tktprobe")
@needs_tgs
def test_service_ticket_and_keytab_check(client):
    realm = client.realm
    client.run("tktobtain", "alice", input=USER_PASSWORD + "\n")
    res = client.run("tktprobe", realm.service)
    assert res.stdout == "%s: kvno = 2\n" % realm.service
    res = client.run("tktprobe", "-k", realm.service_keytab, realm.service)
    assert res.stdout == "%s: kvno = 2, keytab entry valid\n" % realm.service
    assert realm.service in client.listing()
    # A service the realm does not know: one line for the good name, one error, status 1.
    res = client.run("tktprobe", realm.service, "host/nowhere.road.test@ROAD.TEST", check=False)
    assert res.returncode == 1
    assert res.stdout == "%s: kvno = 2\n" % realm.service
    assert "while getting credentials for host/nowhere.road.test@ROAD.TEST" in res.stderr


@needs("tktprobe")
def test_service_ticket_from_the_as_road(client):
    # A service ticket straight from the AS exchange; tktprobe finds it in the cache.
    realm = client.realm
    client.run("tktobtain", "-S", realm.service, "alice", input=USER_PASSWORD + "\n")
    assert realm.service in client.listing()
    res = client.run("tktprobe", "-k", realm.service_keytab, realm.service)
    assert res.stdout == "%s: kvno = 2, keytab entry valid\n" % realm.service


@needs_tgs
def test_renewal(client):
    client.run("tktobtain", "-l", "1h", "-r", "2d", "alice", input=USER_PASSWORD + "\n")
    before = client.listing()[tgs_name(client.realm)]
    assert "R" in before["flags"]
    time.sleep(2)  # tktshow prints times to the second; the renewed times must move
    client.run("tktobtain", "-R")
    after = client.listing()[tgs_name(client.realm)]
    assert "R" in after["flags"]
    # A renewed ticket keeps the flags of the ticket it renews, INITIAL among them.
    assert "I" in before["flags"] and "I" in after["flags"]
    assert after["end"] != before["end"]
    assert after["renew"] == before["renew"]


@needs_tgs
def test_renewal_without_renewable_ticket_fails(client):
    client.run("tktobtain", "alice", input=USER_PASSWORD + "\n")
    res = client.run("tktobtain", "-R", check=False)
    assert res.returncode == 1
    assert "while renewing credentials" in res.stderr


@needs_tgs
def test_validation_of_a_postdated_ticket(client):
    start = time.monotonic() + 20
    client.run("tktobtain", "-s", "20s", "alice", input=USER_PASSWORD + "\n")
    tgt = client.listing()[tgs_name(client.realm)]
    assert "d" in tgt["flags"] and "i" in tgt["flags"]
    # Not yet valid: the KDC refuses to validate before the start time.
    early = time.monotonic() < start - 10
    res = client.run("tktobtain", "-v", check=False)
    if early:
        assert res.returncode == 1
        assert "while validating credentials" in res.stderr
    time.sleep(max(0.0, start - time.monotonic()) + 2)
    if res.returncode != 0:
        client.run("tktobtain", "-v")
    tgt = client.listing()[tgs_name(client.realm)]
    assert "i" not in tgt["flags"] and "d" in tgt["flags"]
    assert client.run("tktshow", "-s", check=False).returncode == 0


def test_postdated_ticket_is_invalid_until_validated(client):
    client.run("tktobtain", "-s", "1h", "alice", input=USER_PASSWORD + "\n")
    tgt = client.listing()[tgs_name(client.realm)]
    assert "d" in tgt["flags"] and "i" in tgt["flags"]


@needs("tktpurge")
def test_tktpurge(client):
    client.run("tktobtain", "alice", input=USER_PASSWORD + "\n")
    assert os.path.exists(client.cache)
    res = client.run("tktpurge")
    assert res.stdout == "" and res.stderr == ""
    assert not os.path.exists(client.cache)
    assert client.run("tktshow", "-s", check=False).returncode == 1
    res = client.run("tktshow", check=False)
    assert res.returncode == 1
    assert "No credentials cache found" in res.stderr


@pytest.mark.parametrize("preauth", [False, True])
def test_changed_key_is_used_at_once(road, transport, tmp_path, preauth):
    # The KDC keeps the keys it unwrapped from the database; a key changed by regctl.local while
    # it runs is the one used from the next request on, also when the key version is set back
    # to what it was.
    name = "carol-%s-%s" % (transport, "pre" if preauth else "plain")
    first, second = "first-" + USER_PASSWORD, "second-" + USER_PASSWORD
    road.addprinc(name, password=first, options="+requires_preauth" if preauth else "")
    c = Client(road, transport, str(tmp_path / "cache"))
    for _ in range(4):  # through both workers, most likely
        c.run("tktobtain", name, input=first + "\n")
    kvno = [l for l in road.admin("getprinc " + name).splitlines() if l.startswith("Key:")]
    road.admin("cpw -pw %s %s" % (second, name))
    road.admin("modprinc -kvno %s %s" % (kvno[0].split()[2].rstrip(","), name))
    assert [l for l in road.admin("getprinc " + name).splitlines()
            if l.startswith("Key:")] == kvno
    for _ in range(4):
        res = c.run("tktobtain", name, input=first + "\n", check=False)
        assert res.returncode == 1
        assert "Password incorrect while getting initial credentials" in res.stderr
        c.run("tktobtain", name, input=second + "\n")
        assert "Default principal: %s@%s" % (name, road.name) in c.run("tktshow").stdout


@needs("tktprobe")
@needs_tgs
def test_changed_service_key_is_used_at_once(road, transport, tmp_path):
    svc = "host/rekeyed-%s.road.test@%s" % (transport, road.name)
    road.addprinc(svc)
    old_kt, new_kt = str(tmp_path / "old.keytab"), str(tmp_path / "new.keytab")
    road.ktadd(svc, old_kt)
    for i in range(3):
        c = Client(road, transport, str(tmp_path / ("before%d" % i)))
        c.run("tktobtain", "alice", input=USER_PASSWORD + "\n")
        assert "keytab entry valid" in c.run("tktprobe", "-k", old_kt, svc).stdout
    road.ktadd(svc, new_kt)  # new random keys
    for i in range(3):
        c = Client(road, transport, str(tmp_path / ("after%d" % i)))
        c.run("tktobtain", "alice", input=USER_PASSWORD + "\n")
        assert "keytab entry valid" in c.run("tktprobe", "-k", new_kt, svc).stdout


def test_many_clients_through_the_workers(road, transport, tmp_path):
    procs = []
    for i in range(8):
        c = Client(road, transport, str(tmp_path / ("c%d" % i)))
        from harness.realm import program
        procs.append((c, subprocess.Popen(
            [program("tktobtain"), "alice"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, env=c.env, cwd=road.dir)))
    for c, p in procs:
        out, err = p.communicate(USER_PASSWORD + "\n", timeout=120)
        assert p.returncode == 0, err
        assert tgs_name(road) in c.listing()


@pytest.fixture
def cross_client(two_realms, transport, tmp_path):
    from roadlib import sentinel_for
    a, b = two_realms
    sentinels = [sentinel_for(a, transport), sentinel_for(b, transport)]
    yield (Client(a, transport, str(tmp_path / "a-cache")),
           Client(b, transport, str(tmp_path / "b-cache")))
    for s in sentinels:
        s.close()
        assert s.hits == 0


def test_each_realm_serves_its_own_users(cross_client):
    for c in cross_client:
        c.run("tktobtain", "alice", input=USER_PASSWORD + "\n")
        assert "Default principal: alice@%s" % c.realm.name in c.run("tktshow").stdout
    # A user of one realm is unknown to the other realm's KDC.
    ca, cb = cross_client
    res = ca.run("tktobtain", "alice@%s" % cb.realm.name, input="x\n", check=False)
    assert res.returncode == 1


def test_cross_realm_keys_match(two_realms, tmp_path):
    # The same cross-realm keys in both databases, written out without new keys and listed.
    a, b = two_realms
    for tgs in ("krbtgt/%s@%s" % (b.name, a.name), "krbtgt/%s@%s" % (a.name, b.name)):
        listings = []
        for r in (a, b):
            kt = str(tmp_path / ("%s-%s.kt" % (r.name, tgs.replace("/", "_"))))
            r.ktadd(tgs, kt, norandkey=True)
            rows = r.run("tktshow", "-k", "-e", "-K", kt).stdout.splitlines()[3:]
            listings.append([row.split() for row in rows if row.strip()])
        assert listings[0] == listings[1]
        assert {row[2] for row in listings[0]} == {"(aes256-cts-hmac-sha1-96)",
                                                    "(aes128-cts-hmac-sha1-96)"}


def test_cross_realm_ticket_from_the_as_road(cross_client):
    # The user's realm issues a ticket for the other realm's TGS straight from the AS exchange.
    ca, cb = cross_client
    cross = "krbtgt/%s@%s" % (cb.realm.name, ca.realm.name)
    ca.run("tktobtain", "-S", cross, "alice", input=USER_PASSWORD + "\n")
    assert cross in ca.listing()


@needs("tktprobe")
@needs_tgs
def test_service_ticket_across_realms(cross_client):
    for mine, theirs in (cross_client, tuple(reversed(cross_client))):
        a, b = mine.realm, theirs.realm
        mine.run("tktobtain", "alice", input=USER_PASSWORD + "\n")
        res = mine.run("tktprobe", "-k", b.service_keytab, b.service)
        assert res.stdout == "%s: kvno = 2, keytab entry valid\n" % b.service
        listing = mine.listing()
        assert "krbtgt/%s@%s" % (b.name, a.name) in listing
        assert b.service in listing
        # The cross-realm ticket alone is not a TGT of the user's realm; the user's TGT is.
        assert mine.run("tktshow", "-s", check=False).returncode == 0
