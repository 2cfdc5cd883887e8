"""impacket (Debian's python3-impacket) as the client of our KDC and as the reader and writer of
our credential caches."""

import datetime
import os
import socket

import pytest

from peerlib import PASSWORDS, REALM, SERVICE, TGS_REASON, kdc_serves_tgs, needs, run_ours

peer = pytest.mark.peer


@pytest.fixture
def to_relay(realm, monkeypatch):
    """impacket sends to port 88 of the host it is given; send it to the relay instead."""
    from impacket.krb5 import kerberosv5
    real = socket.getaddrinfo

    def fake(host, port, *args, **kw):
        return real(host, realm.relay.port if port == 88 else port, *args, **kw)

    monkeypatch.setattr(kerberosv5.socket, "getaddrinfo", fake)
    # impacket's cache writer expects every optional time of a reply; an absent start time or
    # renew-till is written as 0, as a cache records an absent time.
    from impacket.krb5 import types
    real_from_asn1 = types.KerberosTime.from_asn1

    def from_asn1(data):
        if not data.hasValue():
            return datetime.datetime(1970, 1, 1)
        return real_from_asn1(data)

    monkeypatch.setattr(types.KerberosTime, "from_asn1", staticmethod(from_asn1))
    return realm


def get_tgt(name, password="", nthash="", aes=""):
    from impacket.krb5 import constants, kerberosv5
    from impacket.krb5.types import Principal
    client = Principal(name, type=constants.PrincipalNameType.NT_PRINCIPAL.value)
    return kerberosv5.getKerberosTGT(client, password, REALM, "", nthash, aes, "127.0.0.1")


def check_tgt(tgt, name, enc_etype):
    """The AS-REP of a getKerberosTGT result: client, ticket server, reply enctype."""
    from impacket.krb5.asn1 import AS_REP
    from pyasn1.codec.der import decoder
    rep = decoder.decode(tgt[0], asn1Spec=AS_REP())[0]
    assert [str(x) for x in rep["cname"]["name-string"]] == [name]
    assert str(rep["crealm"]) == REALM
    assert [str(x) for x in rep["ticket"]["sname"]["name-string"]] == ["krbtgt", REALM]
    assert int(rep["enc-part"]["etype"]) == enc_etype
    return rep


def key_of(enctype, password, name):
    from impacket.krb5.crypto import _enctype_table
    return _enctype_table[enctype].string_to_key(password, (REALM + name).encode(), None).contents


@peer("impacket", "{enctype}", "getTGT with password")
@pytest.mark.parametrize("name,enctype", [
    ("alice", "aes256-sha1"), ("pre", "aes256-sha1"), ("rc4u", "rc4"),
    pytest.param("a128", "aes128-sha1", marks=pytest.mark.skip(
        reason="impacket's getTGT offers a password only with aes256, then rc4"))])
def test_get_tgt_with_password(to_relay, name, enctype):
    tgt = get_tgt(name, password=PASSWORDS[name])
    want = {"aes256-sha1": 18, "aes128-sha1": 17, "rc4": 23}[enctype]
    check_tgt(tgt, name, want)
    # The session key impacket decrypted from the reply is of an enctype it asked for.
    assert tgt[3].enctype == (23 if want == 23 else 18)


@peer("impacket", "{enctype}", "getTGT with key")
@pytest.mark.parametrize("name,enctype", [("alice", "aes256-sha1"), ("a128", "aes128-sha1"),
                                          ("pre", "aes256-sha1"), ("rc4u", "rc4")])
def test_get_tgt_with_key(to_relay, name, enctype):
    et = {"aes256-sha1": 18, "aes128-sha1": 17, "rc4": 23}[enctype]
    key = key_of(et, PASSWORDS[name], name)
    if et == 23:
        tgt = get_tgt(name, nthash=key.hex())
    else:
        tgt = get_tgt(name, aes=key.hex())
    check_tgt(tgt, name, et)


@peer("impacket", "aes256-sha1", "getTGT wrong password refused")
def test_wrong_password_refused(to_relay):
    from impacket.krb5.kerberosv5 import KerberosError
    with pytest.raises(KerberosError) as e:
        get_tgt("pre", password="not-the-password")
    # The timestamp does not decrypt under the client's key: the decryption's integrity
    # failure is answered as it is.
    assert e.value.getErrorCode() == 31  # KRB_AP_ERR_BAD_INTEGRITY


@peer("impacket", "aes256-sha1", "getST for our service refused: no authenticator checksum")
def test_get_st_for_our_service(to_relay):
    if not kdc_serves_tgs():
        pytest.skip(TGS_REASON)
    from impacket.krb5 import constants, kerberosv5
    from impacket.krb5.kerberosv5 import KerberosError
    from impacket.krb5.types import Principal
    tgt, cipher, _, session_key = get_tgt("alice", password=PASSWORDS["alice"])
    server = Principal("host/svc.peer.test", type=constants.PrincipalNameType.NT_SRV_INST.value)
    # getKerberosTGS sends an authenticator without the checksum of the request body, which
    # the KDC requires of every TGS request.
    with pytest.raises(KerberosError) as e:
        kerberosv5.getKerberosTGS(server, REALM, "127.0.0.1", tgt, cipher, session_key)
    assert e.value.getErrorCode() == 50  # KRB_AP_ERR_INAPP_CKSUM


def tgs_exchange(tgt, cipher, session_key, sname, realm=REALM):
    """A TGS exchange built from impacket's RFC 4120 types and crypto as its getKerberosTGS
    builds it, but with the authenticator's checksum over the request body (key usage 6).
    Returns (decoded TGS-REP, decrypted EncTGSRepPart)."""
    import datetime
    import random
    from impacket.krb5 import constants
    from impacket.krb5.asn1 import (AP_REQ, AS_REP, Authenticator, EncTGSRepPart, TGS_REP,
                                    TGS_REQ, seq_set, seq_set_iter)
    from impacket.krb5.crypto import make_checksum
    from impacket.krb5.kerberosv5 import sendReceive
    from impacket.krb5.types import KerberosTime, Principal, Ticket
    from pyasn1.codec.der import decoder, encoder
    from pyasn1.type.univ import noValue

    rep = decoder.decode(tgt, asn1Spec=AS_REP())[0]
    req = TGS_REQ()
    req["pvno"] = 5
    req["msg-type"] = int(constants.ApplicationTagNumbers.TGS_REQ.value)
    body = seq_set(req, "req-body")
    body["kdc-options"] = constants.encodeFlags([constants.KDCOptions.forwardable.value])
    server = Principal(sname, type=constants.PrincipalNameType.NT_SRV_INST.value)
    seq_set(body, "sname", server.components_to_asn1)
    body["realm"] = realm
    body["till"] = KerberosTime.to_asn1(datetime.datetime.utcnow() + datetime.timedelta(hours=8))
    body["nonce"] = random.getrandbits(31)
    seq_set_iter(body, "etype", tuple(dict.fromkeys((int(cipher.enctype), 18))))
    der = encoder.encode(body)
    n = der[1]
    der = der[2 + ((n & 0x7F) if n & 0x80 else 0):]  # without the [4] of the component
    cksumtype = {16: 12, 17: 15, 18: 16, 23: -138}[cipher.enctype]

    auth = Authenticator()
    auth["authenticator-vno"] = 5
    auth["crealm"] = rep["crealm"].asOctets()
    client = Principal()
    client.from_asn1(rep, "crealm", "cname")
    seq_set(auth, "cname", client.components_to_asn1)
    auth["cksum"] = noValue
    auth["cksum"]["cksumtype"] = cksumtype
    auth["cksum"]["checksum"] = make_checksum(cksumtype, session_key, 6, der)
    now = datetime.datetime.utcnow()
    auth["cusec"] = now.microsecond
    auth["ctime"] = KerberosTime.to_asn1(now)

    ap = AP_REQ()
    ap["pvno"] = 5
    ap["msg-type"] = int(constants.ApplicationTagNumbers.AP_REQ.value)
    ap["ap-options"] = constants.encodeFlags([])
    ticket = Ticket()
    ticket.from_asn1(rep["ticket"])
    seq_set(ap, "ticket", ticket.to_asn1)
    ap["authenticator"] = noValue
    ap["authenticator"]["etype"] = cipher.enctype
    ap["authenticator"]["cipher"] = cipher.encrypt(session_key, 7, encoder.encode(auth), None)
    req["padata"] = noValue
    req["padata"][0] = noValue
    req["padata"][0]["padata-type"] = int(constants.PreAuthenticationDataTypes.PA_TGS_REQ.value)
    req["padata"][0]["padata-value"] = encoder.encode(ap)

    reply = decoder.decode(sendReceive(encoder.encode(req), realm, "127.0.0.1"),
                           asn1Spec=TGS_REP())[0]
    plain = cipher.decrypt(session_key, 8, reply["enc-part"]["cipher"])
    return reply, decoder.decode(plain, asn1Spec=EncTGSRepPart())[0]


@peer("impacket", "{enctype}", "TGS exchange from its types and crypto, with checksum")
@pytest.mark.parametrize("name,enctype", [("alice", "aes256-sha1"), ("rc4u", "rc4")])
def test_tgs_exchange_from_impacket_parts(to_relay, name, enctype):
    if not kdc_serves_tgs():
        pytest.skip(TGS_REASON)
    tgt, cipher, _, session_key = get_tgt(name, password=PASSWORDS[name])
    reply, enc = tgs_exchange(tgt, cipher, session_key, "host/svc.peer.test")
    assert [str(x) for x in reply["ticket"]["sname"]["name-string"]] == ["host",
                                                                         "svc.peer.test"]
    assert int(reply["ticket"]["enc-part"]["etype"]) == 18
    assert int(reply["ticket"]["enc-part"]["kvno"]) == 2
    assert [str(x) for x in enc["sname"]["name-string"]] == ["host", "svc.peer.test"]
    # The request offers the TGT's session-key enctype first, then aes256; the service has
    # aes keys only, so its session key is aes256 either way. With rc4 the authenticator was
    # sealed with rc4 and its checksum was HMAC-MD5.
    assert int(enc["key"]["keytype"]) == 18
    assert cipher.enctype == {"aes256-sha1": 18, "rc4": 23}[enctype]


@peer("impacket", "aes256-sha1", "CCache reads a cache of tktobtain")
@needs("tktobtain")
def test_ccache_reads_tktobtain_cache(realm, tmp_path):
    from impacket.krb5.asn1 import Ticket
    from impacket.krb5.ccache import CCache
    from pyasn1.codec.der import decoder
    cache = tmp_path / "cc"
    run_ours(realm, "tktobtain", "-f", "alice", cache=cache, input=PASSWORDS["alice"] + "\n")
    cc = CCache.loadFile(str(cache))
    assert cc.principal.prettyPrint().decode() == "alice@" + REALM
    tgts = [c for c in cc.credentials
            if c["server"].prettyPrint().decode() == "krbtgt/%s@%s" % (REALM, REALM)]
    assert len(tgts) == 1
    c = tgts[0]
    assert c["key"]["keytype"] == 18 and len(c["key"]["keyvalue"]) == 32
    assert c["tktflags"] & 0x40000000  # forwardable
    ticket = decoder.decode(c.ticket["data"], asn1Spec=Ticket())[0]
    assert [str(x) for x in ticket["sname"]["name-string"]] == ["krbtgt", REALM]
    # impacket uses the cached TGT as its own.
    assert c.toTGT()["sessionKey"].contents == bytes(c["key"]["keyvalue"])


@peer("impacket", "{enctype}", "CCache written, listed by tktshow")
@needs("tktshow", "tktprobe")
@pytest.mark.parametrize("name,enctype", [("alice", "aes256-sha1"), ("rc4u", "rc4")])
def test_ccache_written_by_impacket_listed_by_tktshow(to_relay, tmp_path, name, enctype):
    from impacket.krb5.ccache import CCache
    realm = to_relay
    tgt, cipher, old_key, session_key = get_tgt(name, password=PASSWORDS[name])
    cc = CCache()
    cc.fromTGT(tgt, old_key, session_key)
    path = tmp_path / "impacket.cc"
    cc.saveFile(str(path))
    res = run_ours(realm, "tktshow", "-e", "-f", cache=path)
    assert "Default principal: %s@%s" % (name, REALM) in res.stdout
    assert "krbtgt/%s@%s" % (REALM, REALM) in res.stdout
    assert "Etype (skey, tkt): %s, aes256-cts-hmac-sha1-96" % {
        17: "aes128-cts-hmac-sha1-96", 18: "aes256-cts-hmac-sha1-96",
        23: "arcfour-hmac"}[session_key.enctype] \
        in res.stdout
    assert run_ours(realm, "tktshow", "-s", cache=path, check=False).returncode == 0
    if kdc_serves_tgs():
        # Our library takes the TGT impacket stored and gets a service ticket with it.
        res = run_ours(realm, "tktprobe", realm.service, cache=path)
        assert res.stdout == "%s: kvno = 2\n" % realm.service



@peer("impacket", "{enctype}", "Keytab reads our keytab, getTGT with its key")
@pytest.mark.parametrize("enctype", ["aes256-sha1", "aes128-sha1"])
def test_keytab_of_regctl_read_and_used(to_relay, enctype):
    from impacket.krb5.keytab import Keytab
    realm = to_relay
    et = {"aes256-sha1": 18, "aes128-sha1": 17}[enctype]
    keys = {}
    for entry in Keytab.loadFile(realm.alice_keytab).entries:
        part = entry.main_part
        name = "/".join(c["data"].decode() for c in part["principal"].components)
        keys[(name, part["keyblock"]["keytype"])] = bytes(part["keyblock"]["keyvalue"]["data"])
    key = keys[("alice", et)]
    # ktadd -norandkey kept the password's keys: impacket's string-to-key gives the same bytes.
    assert key == key_of(et, PASSWORDS["alice"], "alice")
    check_tgt(get_tgt("alice", aes=key.hex()), "alice", et)


GETST = "/usr/share/doc/python3-impacket/examples/getST.py"


@peer("impacket", "aes256-sha1", "getST -impersonate refused: no authenticator checksum")
def test_get_st_impersonate_refused(realm, to_relay):
    # getST's S4U2Self request carries an authenticator without the checksum of the request
    # body, which the KDC requires of every TGS request; so impacket cannot act as a delegating
    # service here, and the refusal is what is recorded.
    import argparse
    import importlib.util
    if not os.path.exists(GETST):
        pytest.skip("impacket's getST example is not installed")
    from impacket.krb5.kerberosv5 import KerberosError
    spec = importlib.util.spec_from_file_location("impacket_getst", GETST)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    proxy, password = "proxy3", "Proxy-peer-pw7"
    if not getattr(realm, "proxy3_added", False):
        realm.addprinc(proxy, password=password, options="+ok_to_auth_as_delegate")
        realm.admin("setstr %s allowed_to_delegate_to %s" % (proxy, realm.service))
        realm.proxy3_added = True
    opts = argparse.Namespace(aesKey=None, dc_ip="127.0.0.1", force_forwardable=False,
                              additional_ticket=None, hashes=None, impersonate="alice",
                              spn=SERVICE, k=False, no_pass=False)
    st = mod.GETST(proxy, password, REALM, opts)
    tgt, cipher, old_key, session_key = get_tgt(proxy, password=password)
    with pytest.raises(KerberosError) as e:
        st.doS4U(tgt, cipher, old_key, session_key, "", None, "127.0.0.1")
    assert e.value.getErrorCode() == 50  # KRB_AP_ERR_INAPP_CKSUM
