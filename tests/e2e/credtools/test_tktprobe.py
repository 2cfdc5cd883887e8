"""tktprobe: its option rules, its set-up failures, and service tickets with their key version
numbers. Tickets obtained in the AS exchange (tktobtain -S) are found in the cache without the
KDC; new tickets from the KDC need its TGS road."""

import pytest

from credtools_helpers import REALM, needs, needs_kdc, needs_tgs, write_keytab
from harness.realm import Realm

pytestmark = needs("tktprobe")

USAGE = ("usage: tktprobe [-C] [-u] [-c ccache] [-e etype]\n"
         "\t[-k keytab] [-S sname] [-U for_user [-P]]\n"
         "\tservice1 service2 ...\n")


SERVICE = "host/svc.test@" + REALM


@pytest.mark.parametrize("args,message", [
    (["-u", "-S", "host", "x"], "Options -u and -S are mutually exclusive\n"),
    (["-S", "host", "-u", "x"], "Options -u and -S are mutually exclusive\n"),
    (["-P", "-U", "someone", "x"],
     "Option -P (constrained delegation) requires keytab to be specified\n"),
    (["-P", "-k", "kt", "x"],
     "Option -P (constrained delegation) requires option -U (protocol transition)\n"),
    ([], ""),
    (["-h"], ""),
    (["-Z", "x"], None),
])
def test_option_rules(tmp_path, args, message):
    r = Realm(tmp_path / "r").run("tktprobe", *args, check=False)
    assert r.returncode == 1
    assert r.stderr.endswith(USAGE)
    if message is not None:
        assert r.stderr == message + USAGE


def test_setup_failures(tmp_path):
    realm = Realm(tmp_path / "r")
    r = realm.run("tktprobe", SERVICE, check=False)
    assert r.returncode == 1
    assert r.stderr.startswith("tktprobe: ")
    assert r.stderr.endswith(" while getting client principal name\n")

    r = realm.run("tktprobe", "-e", "no-such-enctype", SERVICE, check=False)
    assert r.returncode == 1
    assert r.stderr.endswith(" while converting etype\n")


@pytest.fixture
def service_ticket(realm):
    """A cache of user holding a ticket for host/svc.test from the AS exchange."""
    realm.run("tktobtain", "-S", "host/svc.test", "user", input="userpass\n")
    return realm


@needs_kdc
def test_kvno_of_a_cached_ticket(service_ticket, tmp_path):
    realm = service_ticket
    r = realm.run("tktprobe", SERVICE)
    assert r.stdout == "%s: kvno = 1\n" % SERVICE

    r = realm.run("tktprobe", "-q", SERVICE)
    assert r.stdout == "" and r.stderr == ""

    good = str(tmp_path / "good.kt")
    write_keytab(good, "host/svc.test", "svcpass")
    r = realm.run("tktprobe", "-k", good, SERVICE)
    assert r.stdout == "%s: kvno = 1, keytab entry valid\n" % SERVICE

    bad = str(tmp_path / "bad.kt")
    write_keytab(bad, "host/svc.test", "other-password")
    r = realm.run("tktprobe", "-k", bad, SERVICE, check=False)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[0] == "%s: kvno = 1, keytab entry invalid" % SERVICE
    assert lines[1].startswith("tktprobe: ")
    assert lines[1].endswith(" while decrypting ticket for %s" % SERVICE)


@needs_kdc
def test_per_name_failures(service_ticket):
    realm = service_ticket
    # A name that does not parse is reported (not with -q) and counts as a failure.
    r = realm.run("tktprobe", "a@B@C", SERVICE, check=False)
    assert r.returncode == 1
    assert r.stdout == "%s: kvno = 1\n" % SERVICE
    assert r.stderr.endswith(" while parsing principal name a@B@C\n")
    r = realm.run("tktprobe", "-q", "a@B@C", check=False)
    assert r.returncode == 1 and r.stderr == ""

    # Protocol transition to a service that is not the cache's own principal.
    r = realm.run("tktprobe", "-U", "other", SERVICE, check=False)
    assert r.returncode == 1
    assert r.stderr.startswith("tktprobe: Invalid argument ")
    assert r.stderr.endswith("client and server principal names must match\n")


@needs_kdc
@needs_tgs
def test_kvno_from_the_kdc(realm, tmp_path):
    realm.run("tktobtain", "user", input="userpass\n")
    r = realm.run("tktprobe", SERVICE, "nosuch/service@" + REALM, check=False)
    assert r.returncode == 1
    assert r.stdout == "%s: kvno = 1\n" % SERVICE
    assert r.stderr.rstrip().endswith("while getting credentials for nosuch/service@" + REALM)
    # The error table's message for the KDC's code, with its status word after it.
    assert ("Server not found in Kerberos database (LOOKING_UP_SERVER) while getting "
            "credentials for nosuch/service@" + REALM) in r.stderr

    # A fresh cache: the next ticket comes from the KDC again, with canonicalization asked for.
    realm.run("tktobtain", "user", input="userpass\n")
    kt = str(tmp_path / "svc.kt")
    write_keytab(kt, "host/svc.test", "svcpass")
    r = realm.run("tktprobe", "-C", "-k", kt, SERVICE)
    assert r.stdout == "%s: kvno = 1, keytab entry valid\n" % SERVICE


@needs_kdc
def test_name_forms_of_a_cached_ticket(realm):
    realm.run("tktobtain", "-S", "host/localhost", "user", input="userpass\n")
    local = "host/localhost@" + REALM
    # -S builds the service-and-host name from the host; -u and -e keep finding the ticket.
    assert realm.run("tktprobe", "-S", "host", "localhost").stdout == "%s: kvno = 1\n" % local
    assert realm.run("tktprobe", "-u", local).stdout == "%s: kvno = 1\n" % local
    assert realm.run("tktprobe", "-e", "aes256-cts-hmac-sha1-96", local).stdout == \
        "%s: kvno = 1\n" % local


@needs_kdc
@needs_tgs
def test_protocol_transition(realm, tmp_path):
    kt = str(tmp_path / "svc.kt")
    write_keytab(kt, "host/svc.test", "svcpass")
    realm.run("tktobtain", "-k", "-t", kt, "host/svc.test")
    r = realm.run("tktprobe", "-U", "user", "-k", kt, SERVICE)
    assert r.stdout == "%s: kvno = 1, keytab entry valid\n" % SERVICE
