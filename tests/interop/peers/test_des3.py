"""A realm whose ticket-granting and user keys are triple DES, used by our own tools and by
impacket: triple DES pads its plaintexts to whole blocks, so every encrypted part the KDC and
the clients read carries bytes after its encoding."""

import socket
import subprocess

import pytest

from peerlib import FullRealm, have_full_realm, needs, program
from test_impacket import tgs_exchange

peer = pytest.mark.peer
REALM = "DES3.TEST"
DES3 = "des3-cbc-sha1:normal"
USERS = {"u": "Des3-user-pw1", "user-with-a-longer-name": "Des3-user-pw2"}
# Service names of different lengths, so the tickets' plaintexts end at every block offset.
SERVICES = ["host/s%s.des3.test" % ("x" * n) for n in range(8)]


@pytest.fixture(scope="module")
def des3_realm(tmp_path_factory):
    if not have_full_realm():
        pytest.skip("storetool, regctl.local or ticketsrvd not built")
    r = FullRealm(tmp_path_factory.mktemp("des3") / "realm", name=REALM,
                  libdefaults="    permitted_enctypes = DEFAULT des3\n"
                              "    default_tkt_enctypes = des3\n"
                              "    default_tgs_enctypes = des3\n",
                  realm_extra="        supported_enctypes = %s\n" % DES3)
    r.create()
    r.admin("cpw -randkey -e %s krbtgt/%s" % (DES3, REALM))
    for name, pw in USERS.items():
        r.addprinc(name, password=pw, enctypes=[DES3])
    for s in SERVICES:
        r.addprinc(s, enctypes=[DES3])
    r.start_kdc()
    yield r
    r.stop()


@needs("tktobtain", "tktprobe", "tktshow")
@pytest.mark.parametrize("name", sorted(USERS))
def test_our_tools_get_des3_tickets(des3_realm, tmp_path, name):
    env_cache = "FILE:%s" % (tmp_path / "cc")
    r = des3_realm

    def run(prog, *args, input=None):
        env = r.env
        env["RIV5CCNAME"] = env_cache
        res = subprocess.run([program(prog), *args], input=input, capture_output=True,
                             text=True, env=env, cwd=r.dir, timeout=60)
        assert res.returncode == 0, "%s %s: %s%s" % (prog, args, res.stdout, res.stderr)
        return res.stdout

    run("tktobtain", name, input=USERS[name] + "\n")
    out = run("tktprobe", *SERVICES)
    for s in SERVICES:
        assert "%s@%s: kvno = 1" % (s, REALM) in out
    listing = run("tktshow", "-e")
    assert listing.count("Etype (skey, tkt): des3-cbc-sha1, des3-cbc-sha1") == 1 + len(SERVICES)


@pytest.fixture
def to_des3_kdc(des3_realm, monkeypatch):
    """impacket sends to port 88 of the host it is given; send it to this realm's KDC."""
    from impacket.krb5 import kerberosv5
    real = socket.getaddrinfo

    def fake(host, port, *args, **kw):
        return real(host, des3_realm.kdc_port if port == 88 else port, *args, **kw)

    monkeypatch.setattr(kerberosv5.socket, "getaddrinfo", fake)
    return des3_realm


def as_exchange(name, password):
    """An AS exchange offering triple DES only, from impacket's types and crypto. Returns
    (AS-REP bytes, cipher, session key)."""
    import datetime
    import random
    from impacket.krb5 import constants
    from impacket.krb5.asn1 import AS_REP, AS_REQ, EncASRepPart, seq_set, seq_set_iter
    from impacket.krb5.crypto import Key, _enctype_table
    from impacket.krb5.kerberosv5 import sendReceive
    from impacket.krb5.types import KerberosTime, Principal
    from pyasn1.codec.der import decoder, encoder

    req = AS_REQ()
    req["pvno"] = 5
    req["msg-type"] = int(constants.ApplicationTagNumbers.AS_REQ.value)
    body = seq_set(req, "req-body")
    body["kdc-options"] = constants.encodeFlags([constants.KDCOptions.forwardable.value])
    client = Principal(name, type=constants.PrincipalNameType.NT_PRINCIPAL.value)
    seq_set(body, "cname", client.components_to_asn1)
    server = Principal("krbtgt/" + REALM, type=constants.PrincipalNameType.NT_SRV_INST.value)
    seq_set(body, "sname", server.components_to_asn1)
    body["realm"] = REALM
    body["till"] = KerberosTime.to_asn1(datetime.datetime.utcnow() + datetime.timedelta(hours=8))
    body["nonce"] = random.getrandbits(31)
    seq_set_iter(body, "etype", (16,))
    der = sendReceive(encoder.encode(req), REALM, "127.0.0.1")
    rep = decoder.decode(der, asn1Spec=AS_REP())[0]
    assert int(rep["enc-part"]["etype"]) == 16
    cipher = _enctype_table[16]
    key = cipher.string_to_key(password.encode(), (REALM + name).encode(), None)
    plain = cipher.decrypt(key, 3, rep["enc-part"]["cipher"])
    enc = decoder.decode(plain, asn1Spec=EncASRepPart())[0]
    assert int(enc["key"]["keytype"]) == 16
    return der, cipher, Key(16, bytes(enc["key"]["keyvalue"]))


@peer("impacket", "des3", "AS and TGS exchanges against a triple-DES realm")
@pytest.mark.parametrize("name", sorted(USERS))
def test_impacket_gets_des3_tickets(to_des3_kdc, name):
    tgt, cipher, session_key = as_exchange(name, USERS[name])
    for s in SERVICES:
        reply, enc = tgs_exchange(tgt, cipher, session_key, s, realm=REALM)
        assert [str(x) for x in reply["ticket"]["sname"]["name-string"]] == s.split("/")
        assert int(reply["ticket"]["enc-part"]["etype"]) == 16
        assert int(enc["key"]["keytype"]) == 16
