"""Caches exchanged with independent software: a cache written by tktobtain is read by
impacket's CCache loader and by gokrb5, and a cache written from impacket's getTGT exchange with
our KDC is listed by tktshow."""

import datetime
import json
import os
import socket
import subprocess

import pytest

from credtools_helpers import REALM, needs, needs_kdc, needs_tgs
from harness.gokrb5 import build_go_peer

pytestmark = [needs_kdc, needs("tktobtain", "tktshow")]

HERE = os.path.dirname(os.path.abspath(__file__))
F_FORWARDABLE, F_RENEWABLE, F_INITIAL = 0x40000000, 0x00800000, 0x00400000
TGS = "krbtgt/%s@%s" % (REALM, REALM)


@pytest.fixture(scope="session")
def ccread(tmp_path_factory):
    out = build_go_peer(tmp_path_factory, os.path.join(HERE, "peers", "ccread.go"),
                        "credentials", timeout=600)

    def run(path, *service):
        p = subprocess.run([str(out), path, *service], capture_output=True, text=True,
                           timeout=60)
        assert p.returncode == 0, p.stderr
        return json.loads(p.stdout)
    return run


@pytest.fixture
def obtained(realm):
    realm.run("tktobtain", "-f", "-l", "2h", "-r", "1d", "user", input="userpass\n")
    return realm


def test_impacket_reads_a_cache_of_tktobtain(obtained):
    from impacket.krb5.ccache import CCache
    from impacket.krb5.asn1 import Ticket
    from pyasn1.codec.der import decoder
    cc = CCache.loadFile(obtained.ccache)
    assert cc.principal.prettyPrint().decode() == "user@" + REALM
    tickets = [c for c in cc.credentials if c["server"].prettyPrint().decode() == TGS]
    assert len(tickets) == 1
    c = tickets[0]
    assert c["client"].prettyPrint().decode() == "user@" + REALM
    assert c["tktflags"] & F_FORWARDABLE and c["tktflags"] & F_RENEWABLE
    assert c["tktflags"] & F_INITIAL
    assert c["key"]["keytype"] == 18 and len(c["key"]["keyvalue"]) == 32
    assert abs(c["time"]["endtime"] - c["time"]["starttime"] - 7200) <= 5
    ticket = decoder.decode(c.ticket["data"], asn1Spec=Ticket())[0]
    assert [str(x) for x in ticket["sname"]["name-string"]] == ["krbtgt", REALM]
    # impacket turns the entry into the TGT record its own clients use.
    tgt = c.toTGT()
    assert tgt["sessionKey"].contents == bytes(c["key"]["keyvalue"])


def test_gokrb5_reads_a_cache_of_tktobtain(obtained, ccread):
    res = ccread(obtained.ccache)
    assert res["Version"] == 4
    assert res["Principal"] == "user@" + REALM
    tgts = [c for c in res["Creds"] if c["Server"] == TGS]
    assert len(tgts) == 1
    c = tgts[0]
    assert c["Client"] == "user@" + REALM
    assert c["KeyType"] == 18 and c["KeyLength"] == 32
    assert abs(c["EndTime"] - c["StartTime"] - 7200) <= 5
    assert int(c["Flags"], 16) & F_FORWARDABLE
    assert c["TicketLength"] > 100


@needs_tgs
def test_gokrb5_uses_the_ticket_granting_ticket_of_tktobtain(obtained, ccread, tmp_path):
    conf = tmp_path / "gokrb5.conf"
    conf.write_text(
        "[libdefaults]\n default_realm = %s\n"
        " default_tgs_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96\n"
        " default_tkt_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96\n"
        " permitted_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96\n"
        "[realms]\n %s = {\n  kdc = %s:%d\n }\n"
        % (REALM, REALM, obtained.kdc_host, obtained.kdc_port))
    assert ccread(obtained.ccache, str(conf), "host/svc.test") == {"KVNO": 1}


def test_tktshow_lists_a_cache_from_impacket_get_tgt(realm, monkeypatch, tmp_path):
    from impacket.krb5 import constants, kerberosv5, types
    from impacket.krb5.ccache import CCache
    from impacket.krb5.types import Principal

    real = socket.getaddrinfo

    def to_test_kdc(host, port, *args, **kw):
        return real(host, realm.kdc_port if port == 88 else port, *args, **kw)

    monkeypatch.setattr(kerberosv5.socket, "getaddrinfo", to_test_kdc)
    # impacket's cache writer expects every optional time of the reply; an absent start time or
    # renew-till is written as 0, as a cache records an absent time.
    real_from_asn1 = types.KerberosTime.from_asn1

    def from_asn1(data):
        if not data.hasValue():
            return datetime.datetime(1970, 1, 1)
        return real_from_asn1(data)

    monkeypatch.setattr(types.KerberosTime, "from_asn1", staticmethod(from_asn1))
    client = Principal("puser", type=constants.PrincipalNameType.NT_PRINCIPAL.value)
    tgt, cipher, old_key, session_key = kerberosv5.getKerberosTGT(
        client, "ppass", REALM, "", "", "", realm.kdc_host)
    cc = CCache()
    cc.fromTGT(tgt, old_key, session_key)
    path = str(tmp_path / "impacket.ccache")
    cc.saveFile(path)

    r = realm.run("tktshow", "-e", "-f", "-c", "FILE:" + path)
    assert "Ticket cache: FILE:%s" % path in r.stdout
    assert "Default principal: puser@%s" % REALM in r.stdout
    assert TGS in r.stdout
    assert "aes256-cts-hmac-sha1-96" in r.stdout
    flags = [l for l in r.stdout.splitlines() if "Flags:" in l]
    assert flags and "I" in flags[0]

    # tktobtain takes its client principal from a cache that impacket wrote.
    r = realm.run("tktobtain", "-V", "-c", "FILE:" + path, input="ppass\n")
    assert "Using principal: puser@%s" % REALM in r.stderr


def test_tktshow_lists_a_keytab_written_by_impacket_keys(tmp_path):
    """A keytab written here from impacket's string-to-key (not by the library), with -e -t -K."""
    from credtools_helpers import string_to_key, write_keytab
    from harness.realm import Realm
    path = str(tmp_path / "kt")
    write_keytab(path, "host/svc.test", "svcpass", kvno=3)
    r = Realm(tmp_path / "r").run("tktshow", "-k", "-e", "-t", "-K", path)
    rows = [l.split() for l in r.stdout.splitlines()[3:] if l.strip()]
    assert [(row[0], row[3], row[4]) for row in rows] == [
        ("3", "host/svc.test@" + REALM, "(aes256-cts-hmac-sha1-96)"),
        ("3", "host/svc.test@" + REALM, "(aes128-cts-hmac-sha1-96)")]
    salt = REALM + "hostsvc.test"
    assert rows[0][5] == "(0x%s)" % string_to_key("svcpass", salt, 18).hex()
    assert rows[1][5] == "(0x%s)" % string_to_key("svcpass", salt, 17).hex()
