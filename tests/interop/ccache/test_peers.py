"""Credential caches and keytabs exchanged with independent software: impacket, gokrb5 and the
JDK read what we write, and we read what they write. Every fixture is made here by the peer."""

import json
import os
import shutil
import subprocess
import time

import pytest
from pyasn1.codec.der import decoder, encoder
from pyasn1.type.univ import noValue

from impacket.krb5 import constants, types
from impacket.krb5.asn1 import Ticket
from impacket.krb5.ccache import CCache, Credential, CountedOctetString, Header, KeyBlockV4, Principal, Times
from impacket.krb5.keytab import Keytab

from harness.gokrb5 import build_go_peer

BUILD = os.environ.get("RIV5_BUILD_DIR", "build")
HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(BUILD, "bin", "riv5cctool")
REALM = "EXAMPLE.TEST"
JAVA = shutil.which("java", path="/usr/lib/jvm/java-17-openjdk-amd64/bin") or shutil.which("java")

FORWARDABLE, RENEWABLE, INITIAL, PRE_AUTH = 0x40000000, 0x00800000, 0x00400000, 0x00200000


@pytest.fixture()
def work(tmp_path, monkeypatch):
    conf = tmp_path / "riv5.conf"
    conf.write_text("[libdefaults]\n\tdefault_realm = %s\n" % REALM)
    monkeypatch.setenv("RIV5_CONFIG", str(conf))
    jdk_conf = tmp_path / "jdk.conf"
    jdk_conf.write_text(
        "[libdefaults]\n default_realm = %s\n"
        " default_tkt_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96\n"
        " permitted_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96\n"
        "[realms]\n %s = {\n  kdc = 127.0.0.1:1\n }\n" % (REALM, REALM))
    return tmp_path


def tool(*args):
    r = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.splitlines() if line.strip()]


@pytest.fixture(scope="session")
def gopeer(tmp_path_factory):
    out = build_go_peer(tmp_path_factory, os.path.join(HERE, "peers", "gopeer.go"), "credentials",
                        timeout=600)

    def run(*args):
        p = subprocess.run([str(out), *map(str, args)], capture_output=True, text=True, timeout=60)
        assert p.returncode == 0, p.stderr
        return json.loads(p.stdout) if p.stdout.strip() else None
    return run


def java(work, *args):
    if JAVA is None:
        pytest.skip("java is not installed")
    cmd = [JAVA]
    for pkg in ("sun.security.krb5", "sun.security.krb5.internal.ccache", "sun.security.krb5.internal.ktab"):
        cmd += ["--add-exports", "java.security.jgss/%s=ALL-UNNAMED" % pkg]
    cmd += ["-Djava.security.krb5.conf=%s" % (work / "jdk.conf"),
            os.path.join(HERE, "peers", "JavaPeer.java"), *map(str, args)]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return [line.split() for line in r.stdout.splitlines() if line.strip()]


def ticket_der(server_comps, kvno=1, cipher=b"\x01" * 40):
    t = Ticket()
    t["tkt-vno"] = 5
    t["realm"] = REALM
    t["sname"] = noValue
    t["sname"]["name-type"] = 2
    for i, c in enumerate(server_comps):
        t["sname"]["name-string"][i] = c
    t["enc-part"]["etype"] = 18
    t["enc-part"]["kvno"] = kvno
    t["enc-part"]["cipher"] = cipher
    return encoder.encode(t)


def write_our_cache(work, now, offset=None):
    cc = "FILE:%s" % (work / "ours.cc")
    tool("cc-init", cc, "alice@" + REALM, *([] if offset is None else [offset]))
    tgt = ticket_der(["krbtgt", REALM])
    svc = ticket_der(["host", "h.example.test"], kvno=4, cipher=b"\x02" * 60)
    key1, key2 = "11" * 32, "22" * 16
    tool("cc-store", cc, "alice@" + REALM, "krbtgt/%s@%s" % (REALM, REALM), 18, key1, now, now, now + 36000,
         now + 72000, FORWARDABLE | RENEWABLE | INITIAL | PRE_AUTH, tgt.hex(), "2:7f000001")
    tool("cc-store", cc, "alice@" + REALM, "host/h.example.test@" + REALM, 17, key2, now, now + 5, now + 3600,
         0, FORWARDABLE, svc.hex())
    return work / "ours.cc", tgt, svc, key1, key2


def test_our_cache_is_version_4_and_private(work):
    path, *_ = write_our_cache(work, int(time.time()))
    data = path.read_bytes()
    assert data[:4] == b"\x05\x04\x00\x00"
    assert (os.stat(path).st_mode & 0o777) == 0o600


@pytest.mark.parametrize("offset", [None, -42])
def test_impacket_reads_our_cache(work, offset):
    now = int(time.time())
    path, tgt, svc, key1, key2 = write_our_cache(work, now, offset)
    cc = CCache.loadFile(str(path))
    if offset is None:
        assert cc.headers == []
    else:
        assert [(h["tag"], h["tagdata"]) for h in cc.headers] == [(1, b"\xff\xff\xff\xd6\x00\x00\x00\x00")]
    assert cc.principal.prettyPrint() == b"alice@" + REALM.encode()
    assert len(cc.credentials) == 2
    c0, c1 = cc.credentials
    assert c0["server"].prettyPrint() == ("krbtgt/%s@%s" % (REALM, REALM)).encode()
    assert c0["key"]["keytype"] == 18 and c0["key"]["keyvalue"].hex() == key1
    assert c0["time"]["authtime"] == now and c0["time"]["endtime"] == now + 36000
    assert c0["time"]["renew_till"] == now + 72000
    assert c0["tktflags"] == FORWARDABLE | RENEWABLE | INITIAL | PRE_AUTH
    assert len(c0.addresses) == 1 and c0.addresses[0]["addrdata"]["data"] == b"\x7f\x00\x00\x01"
    assert c0.ticket["data"] == tgt
    decoded, rest = decoder.decode(c0.ticket["data"], asn1Spec=Ticket())
    assert rest == b"" and str(decoded["realm"]) == REALM
    assert c1["server"].prettyPrint() == b"host/h.example.test@" + REALM.encode()
    assert c1["key"]["keytype"] == 17 and c1["key"]["keyvalue"].hex() == key2
    assert c1["time"]["starttime"] == now + 5
    assert c1.ticket["data"] == svc


def impacket_principal(name, name_type):
    p = Principal()
    p.fromPrincipal(types.Principal(name, type=name_type))
    return p


def test_we_read_a_cache_impacket_wrote(work):
    now = int(time.time())
    cc = CCache()
    cc.headers = []
    h = Header()
    h["tag"] = 1
    h["taglen"] = 8
    h["tagdata"] = b"\x00\x00\x00\x00\x00\x00\x00\x00"
    cc.headers.append(h)
    cc.principal = impacket_principal("bob@" + REALM, constants.PrincipalNameType.NT_PRINCIPAL.value)
    tickets = []
    for i, (server, etype, key) in enumerate([("krbtgt/%s@%s" % (REALM, REALM), 18, b"\xaa" * 32),
                                                ("http/web.example.test@" + REALM, 17, b"\xbb" * 16)]):
        cred = Credential()
        cred["client"] = impacket_principal("bob@" + REALM, 1)
        cred["server"] = impacket_principal(server, 2)
        cred["key"] = KeyBlockV4()
        cred["time"] = Times()
        cred["key"]["keytype"] = etype
        cred["key"]["keyvalue"] = key
        cred["key"]["keylen"] = len(key)
        cred["time"]["authtime"] = now
        cred["time"]["starttime"] = now
        cred["time"]["endtime"] = now + 600 * (i + 1)
        cred["time"]["renew_till"] = now + 6000
        cred["tktflags"] = FORWARDABLE | (INITIAL if i == 0 else 0)
        cred["num_address"] = 0
        t = ticket_der(server.split("@")[0].split("/"))
        tickets.append(t)
        cred.ticket = CountedOctetString()
        cred.ticket["data"] = t
        cred.ticket["length"] = len(t)
        cred.secondTicket = CountedOctetString()
        cred.secondTicket["data"] = b""
        cred.secondTicket["length"] = 0
        cc.credentials.append(cred)
    path = work / "impacket.cc"
    cc.saveFile(str(path))
    lines = tool("cc-list", "FILE:%s" % path)
    assert lines[0] == {"principal": "bob@" + REALM}
    creds = lines[1:]
    assert [c["server"] for c in creds] == ["krbtgt/%s@%s" % (REALM, REALM), "http/web.example.test@" + REALM]
    assert creds[0]["enctype"] == 18 and creds[0]["key"] == "aa" * 32
    assert creds[1]["enctype"] == 17 and creds[1]["key"] == "bb" * 16
    assert creds[0]["endtime"] == now + 600 and creds[1]["endtime"] == now + 1200
    assert creds[0]["flags"] == FORWARDABLE | INITIAL
    assert creds[0]["renew_till"] == now + 6000
    assert [bytes.fromhex(c["ticket"]) for c in creds] == tickets
    assert all(c["addresses"] == [] and not c["config"] for c in creds)


@pytest.mark.parametrize("offset", [None, -42])
def test_gokrb5_reads_our_cache(work, gopeer, offset):
    now = int(time.time())
    path, tgt, svc, key1, key2 = write_our_cache(work, now, offset)
    res = gopeer("cc-list", path)
    assert res["Version"] == 4
    assert res["Principal"] == "alice@" + REALM
    c0, c1 = res["Creds"]
    assert c0["Server"] == "krbtgt/%s@%s" % (REALM, REALM)
    assert c0["KeyType"] == 18 and c0["Key"] == key1
    assert c0["EndTime"] == now + 36000 and c0["RenewTill"] == now + 72000
    assert c0["Flags"] == "%08x" % (FORWARDABLE | RENEWABLE | INITIAL | PRE_AUTH)
    assert c0["Ticket"] == tgt.hex() and c0["Addresses"] == 1
    assert c1["Server"] == "host/h.example.test@" + REALM and c1["Key"] == key2


@pytest.mark.parametrize("offset", [None, 5])
def test_jdk_reads_our_cache(work, offset):
    now = int(time.time())
    path, tgt, svc, key1, key2 = write_our_cache(work, now, offset)
    # The login module takes the ticket-granting ticket from the cache.
    got = java(work, "login-cache", "alice@" + REALM, path)
    assert len(got) == 1
    client, server, etype, key, end, fwd, renew = got[0]
    assert client == "alice@" + REALM and server == "krbtgt/%s@%s" % (REALM, REALM)
    assert etype == "18" and key == key1 and int(end) == now + 36000
    assert fwd == "true" and renew == "true"
    # The JDK's cache reader sees both credentials.
    listing = java(work, "cc-list", path)
    assert listing[0] == ["principal", "alice@" + REALM]
    assert [l[0] for l in listing[1:]] == ["krbtgt/%s@%s" % (REALM, REALM), "host/h.example.test@" + REALM]
    assert listing[2][1] == "17" and listing[2][2] == key2


def write_our_keytab(work):
    kt = "WRFILE:%s" % (work / "ours.kt")
    tool("kt-add", kt, "host/h.example.test@" + REALM, 3, 18, "33" * 32)
    tool("kt-add", kt, "host/h.example.test@" + REALM, 3, 17, "44" * 16)
    tool("kt-add", kt, "svc@" + REALM, 300, 18, "55" * 32)
    return work / "ours.kt"


def test_peers_read_our_keytab(work, gopeer):
    path = write_our_keytab(work)
    assert (os.stat(path).st_mode & 0o777) == 0o600
    kt = Keytab.loadFile(str(path))
    assert [e.main_part["principal"].prettyPrint() for e in kt.entries] == \
        [b"host/h.example.test@" + REALM.encode()] * 2 + [b"svc@" + REALM.encode()]
    assert [e.kvno for e in kt.entries] == [3, 3, 300]
    assert kt.entries[0].main_part["keyblock"]["keyvalue"]["data"] == b"\x33" * 32
    assert kt.getKey("svc@" + REALM, 18)["keyvalue"]["data"] == b"\x55" * 32

    go = gopeer("kt-list", path)
    assert [(e["Principal"], e["KVNO"], e["KeyType"], e["Key"]) for e in go] == [
        ("host/h.example.test@" + REALM, 3, 18, "33" * 32),
        ("host/h.example.test@" + REALM, 3, 17, "44" * 16),
        ("svc@" + REALM, 300, 18, "55" * 32)]
    assert go[2]["KVNO8"] == 300 & 0xFF

    keys = java(work, "kt-keys", "host/h.example.test@" + REALM, path)
    assert sorted((k[1], k[2], k[3]) for k in keys) == [("3", "17", "44" * 16), ("3", "18", "33" * 32)]
    keys = java(work, "login-keytab", "svc@" + REALM, path)
    assert [(k[1], k[2], k[3]) for k in keys] == [("300", "18", "55" * 32)]


def test_we_read_a_gokrb5_keytab(work, gopeer):
    path = work / "go.kt"
    gopeer("kt-write", path, "http/web.example.test", REALM, "s3cret-pass", 7, 18)
    theirs = gopeer("kt-list", path)
    ours = tool("kt-list", "FILE:%s" % path)
    assert [(e["principal"], e["vno"], e["enctype"], e["key"]) for e in ours] == \
        [(e["Principal"], e["KVNO8"], e["KeyType"], e["Key"]) for e in theirs]
    got = tool("kt-get", "FILE:%s" % path, "http/web.example.test@" + REALM, 0, 18)
    assert got[0]["vno"] == 7 and len(got[0]["key"]) == 64


def test_we_read_a_jdk_keytab(work):
    path = work / "jdk.kt"
    java(work, "kt-write", path, "svc/host.example.test@" + REALM, "another-pass", 5)
    theirs = java(work, "kt-keys", "svc/host.example.test@" + REALM, path)
    ours = tool("kt-list", "FILE:%s" % path)
    assert len(theirs) >= 1
    assert sorted((e["principal"], str(e["vno"]), str(e["enctype"]), e["key"]) for e in ours) == \
        sorted((k[0], k[1], k[2], k[3]) for k in theirs)


def test_we_read_version_1_keytab_in_host_order(work):
    # Version 1: the component count includes the realm, no name type, numbers in host order.
    import struct

    def counted(s):
        return struct.pack("=H", len(s)) + s
    body = struct.pack("=H", 3) + counted(REALM.encode()) + counted(b"host") + counted(b"old.example.test")
    body += struct.pack("=IBH", 1600000000, 6, 17) + counted(b"\x66" * 16)
    data = b"\x05\x01" + struct.pack("=i", len(body)) + body
    path = work / "v1.kt"
    path.write_bytes(data)
    ours = tool("kt-list", "FILE:%s" % path)
    assert ours == [{"principal": "host/old.example.test@" + REALM, "vno": 6, "enctype": 17,
                     "key": "66" * 16, "timestamp": 1600000000}]
    # Adding to it keeps its format, so older readers still read the whole file.
    tool("kt-add", "WRFILE:%s" % path, "svc@" + REALM, 2, 18, "77" * 32)
    assert path.read_bytes()[:2] == b"\x05\x01"
    assert [e["principal"] for e in tool("kt-list", "FILE:%s" % path)] == \
        ["host/old.example.test@" + REALM, "svc@" + REALM]
