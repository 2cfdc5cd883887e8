"""FAST against ticketsrvd: armored AS requests with encrypted timestamp and encrypted challenge,
the strengthened reply key, armored errors, the FAST options, armor refusals and armored TGS
requests, and tktobtain -T with a host keytab's TGT as armor."""
import hashlib
import os
import re
import time

import pytest
from pyasn1.codec.der import decoder, encoder

from impacket.krb5 import asn1 as k
from impacket.krb5.crypto import Key, _checksum_table, _enctype_table, cf2

import fast_helpers as f
from credtools_helpers import write_keytab
from conftest import REALM, SVC_PW

c = f.c
t = f.t


def key(name, password):
    comps = name.split("/")
    return c.string_to_key(18, password, REALM + "".join(comps))


def tgt_of(kdc, name, password):
    return t.get_tgt(kdc, name, password)


def send(kdc, data):
    return c.Reply(c.send_udp(kdc.port, data))


def enc_challenge(armor_key, client_key):
    ck = cf2(18, armor_key, client_key, b"clientchallengearmor", b"challengelongterm")
    ts = k.PA_ENC_TS_ENC()
    now = time.time()
    ts["patimestamp"] = c.kerberos_time(int(now))
    ts["pausec"] = int((now % 1) * 1000000)
    return encoder.encode(f.encrypt(ck, 54, encoder.encode(ts)))


def check_fast_as_reply(r, armor_key, nonce, reply_key):
    """The reply is armored: its only pa-data is PA-FX-FAST, the response answers this request,
    vouches for the ticket, and the enc-part needs the strengthened key."""
    assert r.error is None, r.etext
    assert [ty for ty, _ in r.padata()] == [f.PA_FX_FAST]
    resp = f.fast_response(r.rep["padata"], armor_key)
    assert int(resp["nonce"]) == nonce
    fin = resp["finished"]
    assert [str(x) for x in fin["cname"]["name-string"]] == [str(x) for x in
                                                             r.rep["cname"]["name-string"]]
    ticket_der = t.inner_of_explicit_tag(encoder.encode(r.rep["ticket"]))
    ct = int(fin["ticket-checksum"]["cksumtype"])
    _checksum_table[ct].verify(armor_key, 53, ticket_der, bytes(fin["ticket-checksum"]["checksum"]))
    with pytest.raises(Exception):
        r.decrypt(reply_key)
    enc = r.decrypt(f.strengthened(resp, reply_key))
    assert int(enc["nonce"]) == nonce
    return resp, enc


def test_encrypted_timestamp_inside_fast(fast_kdc):
    armor = tgt_of(fast_kdc, "host/svc.a.test", SVC_PW)
    pkey = key("puser", "ppass")
    data, akey, nonce = f.armored_as_req(armor, ["puser"], REALM,
                                         inner_padata=[(f.PA_ENC_TIMESTAMP,
                                                        c.enc_timestamp(pkey))])
    resp, enc = check_fast_as_reply(send(fast_kdc, data), akey, nonce, pkey)
    assert c.bit_set(enc["flags"], 10)  # pre-authent


def test_encrypted_challenge_inside_fast(fast_kdc):
    armor = tgt_of(fast_kdc, "host/svc.a.test", SVC_PW)
    pkey = key("puser", "ppass")
    sub = f.new_subkey()
    _, akey = f.armor_ap_req(armor, sub)
    data, akey, nonce = f.armored_as_req(
        armor, ["puser"], REALM, subkey=sub,
        inner_padata=[(f.PA_ENCRYPTED_CHALLENGE, enc_challenge(akey, pkey))])
    resp, enc = check_fast_as_reply(send(fast_kdc, data), akey, nonce, pkey)
    assert c.bit_set(enc["flags"], 10)
    # The KDC's own challenge travels inside the armored response.
    kdc_ch = [p for p in resp["padata"] if int(p["padata-type"]) == f.PA_ENCRYPTED_CHALLENGE]
    assert len(kdc_ch) == 1
    kk = cf2(18, akey, pkey, b"kdcchallengearmor", b"challengelongterm")
    ed = decoder.decode(bytes(kdc_ch[0]["padata-value"]), asn1Spec=k.EncryptedData())[0]
    decoder.decode(f.decrypt(kk, 55, ed), asn1Spec=k.PA_ENC_TS_ENC())


def test_wrong_password_in_encrypted_challenge(fast_kdc):
    armor = tgt_of(fast_kdc, "host/svc.a.test", SVC_PW)
    sub = f.new_subkey()
    _, akey = f.armor_ap_req(armor, sub)
    data, akey, _ = f.armored_as_req(
        armor, ["puser"], REALM, subkey=sub,
        inner_padata=[(f.PA_ENCRYPTED_CHALLENGE, enc_challenge(akey, key("puser", "nope")))])
    r = send(fast_kdc, data)
    assert r.code == 24


def test_armored_error_carries_the_error_hints_and_cookie(fast_kdc):
    armor = tgt_of(fast_kdc, "host/svc.a.test", SVC_PW)
    data, akey, nonce = f.armored_as_req(armor, ["puser"], REALM)
    r = send(fast_kdc, data)
    assert r.code == 25  # pre-authentication required
    outer = f.error_padata(r.error)
    assert [int(p["padata-type"]) for p in outer] == [f.PA_FX_FAST]
    resp = f.fast_response(outer, akey)
    assert int(resp["nonce"]) == nonce
    assert not resp["strengthen-key"].hasValue() and not resp["finished"].hasValue()
    types = [int(p["padata-type"]) for p in resp["padata"]]
    # The hints (encrypted challenge, not encrypted timestamp, the cookie), then the real error;
    # the cookie of the hint list is not repeated.
    assert f.PA_ENCRYPTED_CHALLENGE in types and f.PA_ENC_TIMESTAMP not in types
    assert types.count(f.PA_FX_COOKIE) == 1 and types.count(f.PA_FX_ERROR) == 1
    for p in resp["padata"]:
        if int(p["padata-type"]) == f.PA_FX_ERROR:
            inner = decoder.decode(bytes(p["padata-value"]), asn1Spec=k.KRB_ERROR())[0]
            assert int(inner["error-code"]) == 25
            assert not inner["e-data"].hasValue()
        if int(p["padata-type"]) == f.PA_FX_COOKIE:
            assert bytes(p["padata-value"]) == b"VPO"


def test_cookie_is_returned_with_the_next_round(fast_kdc):
    armor = tgt_of(fast_kdc, "host/svc.a.test", SVC_PW)
    pkey = key("puser", "ppass")
    sub = f.new_subkey()
    _, akey = f.armor_ap_req(armor, sub)
    data, akey, nonce = f.armored_as_req(
        armor, ["puser"], REALM, subkey=sub,
        inner_padata=[(f.PA_FX_COOKIE, b"VPO"),
                      (f.PA_ENCRYPTED_CHALLENGE, enc_challenge(akey, pkey))])
    check_fast_as_reply(send(fast_kdc, data), akey, nonce, pkey)


@pytest.mark.parametrize("options,code", [
    (0x00000001, 0),
    (0x00000100, 0),
    (0x0000FFFF, 0),
    (0x40000000, 93),  # hide-client-names: critical, not implemented
    (0x00010000, 93),
    (0x80000000, 93),
])
def test_fast_options(fast_kdc, options, code):
    armor = tgt_of(fast_kdc, "host/svc.a.test", SVC_PW)
    ukey = key("user", "userpass")
    data, akey, nonce = f.armored_as_req(armor, ["user"], REALM, options=options)
    r = send(fast_kdc, data)
    if code == 0:
        check_fast_as_reply(r, akey, nonce, ukey)
    else:
        assert r.code == code
        # The armor key was made, so the refusal itself is armored.
        resp = f.fast_response(f.error_padata(r.error), akey)
        assert f.PA_FX_ERROR in [int(p["padata-type"]) for p in resp["padata"]]


def md5_checksum(data):
    return 7, hashlib.md5(data).digest()


def test_armor_refusals(fast_kdc):
    armor = tgt_of(fast_kdc, "host/svc.a.test", SVC_PW)
    # No armor at all.
    data, _, _ = f.armored_as_req(armor, ["user"], REALM, with_armor=False)
    r = send(fast_kdc, data)
    assert (r.code, r.etext) == (24, "error decoding FAST")
    c.wait_for_log(fast_kdc.log, "No armor key but FAST armored request present")
    # An armor type that does not exist.
    data, _, _ = f.armored_as_req(armor, ["user"], REALM, armor_type=2)
    r = send(fast_kdc, data)
    assert r.code == 24
    c.wait_for_log(fast_kdc.log, "Unknown FAST armor type 2")


def test_armor_from_a_service_ticket_is_refused(fast_kdc):
    user = tgt_of(fast_kdc, "user", "userpass")
    svc = t.ask(fast_kdc, user, ["backend", "x"])
    assert svc.error is None, svc.etext
    enc = svc.decrypt(user.key)
    ticket = t.Tgt(svc.rep["ticket"], Key(int(enc["key"]["keytype"]),
                                          bytes(enc["key"]["keyvalue"])), ["user"], REALM)
    data, _, _ = f.armored_as_req(ticket, ["user"], REALM)
    r = send(fast_kdc, data)
    assert r.code == 26
    c.wait_for_log(fast_kdc.log, "ap-request armor for something other than the local TGS")


def test_armor_without_subkey_and_bad_checksums(fast_kdc):
    armor = tgt_of(fast_kdc, "host/svc.a.test", SVC_PW)
    outer = decoder.decode(c.as_req(["user"], REALM), asn1Spec=k.AS_REQ())[0]
    body = outer["req-body"]
    body_der = t.inner_of_explicit_tag(encoder.encode(body))
    cases = []
    # The armor authenticator has no subkey: no armor key can be made.
    apreq, _ = f.armor_ap_req(armor, None)
    fake_key = f.new_subkey()
    cases.append((f.fast_padata(fake_key, body_der, [], body, armor=(1, apreq)),
                  12, "ap-request armor without subkey"))
    # A checksum that does not cover this request body.
    sub = f.new_subkey()
    apreq, akey = f.armor_ap_req(armor, sub)
    cases.append((f.fast_padata(akey, body_der + b"x", [], body, armor=(1, apreq)),
                  41, "FAST req_checksum invalid; request modified"))
    # An unkeyed checksum over the right bytes.
    sub = f.new_subkey()
    apreq, akey = f.armor_ap_req(armor, sub)
    v = f.fast_padata(akey, body_der, [], body, armor=(1, apreq))
    ar = decoder.decode(v, asn1Spec=f.PaFxFastRequest())[0]
    ct, digest = md5_checksum(body_der)
    ar["armored-data"]["req-checksum"]["cksumtype"] = ct
    ar["armored-data"]["req-checksum"]["checksum"] = digest
    cases.append((encoder.encode(ar), 12, "Unkeyed checksum used in fast_req"))
    for value, code, text in cases:
        pal = outer.setComponentByName("padata").getComponentByName("padata")
        pal.setComponentByPosition(0, f.pa(f.PA_FX_FAST, value))
        r = send(fast_kdc, encoder.encode(outer))
        assert r.code == code, (text, r.etext)
        c.wait_for_log(fast_kdc.log, text)


def test_armored_tgs_request(fast_kdc):
    user = tgt_of(fast_kdc, "user", "userpass")
    sub = f.new_subkey()
    data, akey, nonce = f.armored_tgs_req(user, ["host", "svc.a.test"], sub,
                                          outer_server=["other", "x"])
    r = t.TgsReply(c.send_udp(fast_kdc.port, data))
    assert r.error is None, r.etext
    # The inner request names the service, not the outer one.
    assert t.names(r.rep["ticket"]["sname"]) == ["host", "svc.a.test"]
    assert [int(p["padata-type"]) for p in r.rep["padata"]] == [f.PA_FX_FAST]
    resp = f.fast_response(r.rep["padata"], akey)
    assert int(resp["nonce"]) == nonce
    with pytest.raises(Exception):
        r.decrypt(sub, usage=9)
    enc = r.decrypt(f.strengthened(resp, sub), usage=9)
    assert int(enc["nonce"]) == nonce
    part = r.ticket_part(key("host/svc.a.test", SVC_PW))
    assert [str(x) for x in part["cname"]["name-string"]] == ["user"]


def test_tgs_fast_refusals(fast_kdc):
    user = tgt_of(fast_kdc, "user", "userpass")
    # Explicit armor is for AS requests only.
    sub = f.new_subkey()
    apreq, _ = f.armor_ap_req(user, f.new_subkey())
    data, _, _ = f.armored_tgs_req(user, ["host", "svc.a.test"], sub, armor=(1, apreq))
    r = t.TgsReply(c.send_udp(fast_kdc.port, data))
    assert (r.code, r.etext) == (24, "kdc_find_fast")
    c.wait_for_log(fast_kdc.log, "Ap-request armor not permitted with TGS")
    # Without an authenticator subkey there is no armor key.
    outer = decoder.decode(t.tgs_req(user, ["host", "svc.a.test"]), asn1Spec=k.TGS_REQ())[0]
    apreq = bytes(outer["padata"][0]["padata-value"])
    value = f.fast_padata(user.key, apreq, [], outer["req-body"])
    outer["padata"].setComponentByPosition(1, f.pa(f.PA_FX_FAST, value))
    before = len(c.log_lines(fast_kdc.log))
    r = t.TgsReply(c.send_udp(fast_kdc.port, encoder.encode(outer)))
    assert (r.code, r.etext) == (24, "kdc_find_fast")
    line = c.wait_for_log(fast_kdc.log, "kdc_find_fast")[-1]
    assert len(c.log_lines(fast_kdc.log)) > before
    assert "No armor key but FAST armored request present" in line


def test_tktobtain_with_a_host_keytabs_tgt_as_armor(fast_kdc, tmp_path):
    realm = fast_kdc.realm
    kt = str(tmp_path / "host.keytab")
    write_keytab(kt, "host/svc.a.test", SVC_PW, realm=REALM)
    armor = "FILE:" + str(tmp_path / "armor")
    realm.run("tktobtain", "-k", "-t", kt, "-c", armor, "host/svc.a.test")
    cc = "FILE:" + str(tmp_path / "user")
    realm.run("tktobtain", "-T", armor, "-c", cc, "puser", input="ppass\n")
    out = realm.run("tktshow", "-C", cc).stdout
    assert "puser@" + REALM in out
    assert re.search(r"fast_avail.*yes", out), out
    assert re.search(r"pa_type.*138", out), out
    lines = c.log_lines(fast_kdc.log)
    assert any("puser@A.TEST for krbtgt/A.TEST@A.TEST" in ln and "ISSUE" in ln for ln in lines)
