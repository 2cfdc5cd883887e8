"""The authorization-data chain: a TGS request's enc-authorization-data copied into the ticket
(session-key and subkey encryption, also inside FAST), AD-MANDATORY-FOR-KDC refused in a
request and in a presented ticket, a TGT's authorization data carried into service tickets,
KDC-issued elements dropped, and authorization-data plug-ins."""
import os
import time

from pyasn1.codec.der import decoder, encoder
from pyasn1.type.univ import noValue

from impacket.krb5 import asn1 as k
from impacket.krb5 import constants
from impacket.krb5.crypto import Key, _enctype_table

from conftest import REALM, key_of
import fast_helpers as f

c = f.c
t = f.t

AD_IF_RELEVANT, AD_MANDATORY_FOR_KDC, AD_WIN2K_PAC, AD_SIGNEDPATH = 1, 8, 128, 512
LOCAL = -77  # an element type of local meaning


def ad_der(elements):
    ad = k.AuthorizationData()
    for i, (ty, data) in enumerate(elements):
        ad.setComponentByPosition(i)
        ad[i]["ad-type"] = ty
        ad[i]["ad-data"] = data
    return encoder.encode(ad)


def elements(enc):
    if not enc["authorization-data"].hasValue():
        return []
    return [(int(a["ad-type"]), bytes(a["ad-data"])) for a in enc["authorization-data"]]


def contained_types(data):
    inner = decoder.decode(data, asn1Spec=k.AuthorizationData())[0]
    return [int(x["ad-type"]) for x in inner]


def user_tgt(kdc):
    return t.get_tgt(kdc, "user", "userpass")


def ask_with_ad(kdc, tgt, ad, server=("backend", "x"), subkey=None, usage=4):
    key = tgt.key if subkey is None else subkey
    return t.ask(kdc, tgt, list(server), subkey=subkey, enc_authdata=(key, usage, ad_der(ad)))


def test_request_authorization_data_is_copied(deleg_kdc):
    tgt = user_tgt(deleg_kdc)
    r = ask_with_ad(deleg_kdc, tgt, [(LOCAL, b"from the request")])
    assert r.error is None, r.etext
    got = elements(r.ticket_part(key_of("backend/x")))
    assert got[0] == (LOCAL, b"from the request")
    # The built-in systems ran without any plug-in folder: the signed path follows.
    assert got[-1][0] == AD_IF_RELEVANT and contained_types(got[-1][1]) == [AD_SIGNEDPATH]


def test_request_authorization_data_under_the_subkey(deleg_kdc):
    tgt = user_tgt(deleg_kdc)
    sub = f.new_subkey()
    r = ask_with_ad(deleg_kdc, tgt, [(LOCAL, b"subkey")], subkey=sub, usage=5)
    assert r.error is None, r.etext
    assert (LOCAL, b"subkey") in elements(r.ticket_part(key_of("backend/x")))


def test_request_authorization_data_inside_fast(deleg_kdc):
    # The inner request of an armored TGS request is a TGS request too: its authorization data
    # reach the ticket.
    tgt = user_tgt(deleg_kdc)
    sub = f.new_subkey()
    inner = t.tgs_req(tgt, ["backend", "x"], subkey=sub,
                      enc_authdata=(tgt.key, 4, ad_der([(LOCAL, b"armored")])))
    inner_req = decoder.decode(inner, asn1Spec=k.TGS_REQ())[0]
    outer = decoder.decode(t.tgs_req(tgt, ["other", "x"], subkey=sub), asn1Spec=k.TGS_REQ())[0]
    apreq = bytes(outer["padata"][0]["padata-value"])
    from impacket.krb5.crypto import cf2
    akey = cf2(sub.enctype, sub, tgt.key, b"subkeyarmor", b"ticketarmor")
    outer["padata"].setComponentByPosition(
        1, f.pa(f.PA_FX_FAST, f.fast_padata(akey, apreq, [], inner_req["req-body"])))
    r = t.TgsReply(c.send_udp(deleg_kdc.port, encoder.encode(outer)))
    assert r.error is None, r.etext
    assert t.names(r.rep["ticket"]["sname"]) == ["backend", "x"]
    assert (LOCAL, b"armored") in elements(r.ticket_part(key_of("backend/x")))


def test_kdc_issued_elements_of_a_request_are_dropped(deleg_kdc):
    tgt = user_tgt(deleg_kdc)
    pac_in_container = ad_der([(AD_WIN2K_PAC, b"not a real PAC")])
    r = ask_with_ad(deleg_kdc, tgt, [(AD_IF_RELEVANT, pac_in_container), (LOCAL, b"kept"),
                                     (AD_SIGNEDPATH, b"forged")])
    assert r.error is None, r.etext
    got = elements(r.ticket_part(key_of("backend/x")))
    assert (LOCAL, b"kept") in got
    assert (AD_IF_RELEVANT, pac_in_container) not in got
    assert (AD_SIGNEDPATH, b"forged") not in got


def test_mandatory_for_kdc_in_a_request_is_refused(deleg_kdc):
    tgt = user_tgt(deleg_kdc)
    r = ask_with_ad(deleg_kdc, tgt, [(AD_MANDATORY_FOR_KDC, ad_der([(LOCAL, b"x")]))])
    assert (r.code, r.etext) == (12, "HANDLE_AUTHDATA")
    c.wait_for_log(deleg_kdc.log, "authdata (tgs_req) handling failure")


def test_tgt_authorization_data_reaches_the_service_ticket(deleg_kdc):
    # A TGT that the TGS issued with the request's authorization data in it.
    tgt = user_tgt(deleg_kdc)
    r = ask_with_ad(deleg_kdc, tgt, [(LOCAL, b"in the tgt")], server=("krbtgt", REALM))
    assert r.error is None, r.etext
    tgt2 = r.as_tgt(tgt.key)
    svc = t.ask(deleg_kdc, tgt2, ["backend", "x"])
    assert svc.error is None, svc.etext
    got = elements(svc.ticket_part(key_of("backend/x")))
    assert (LOCAL, b"in the tgt") in got
    # One signed path only: the TGT's was checked and replaced, not copied.
    paths = [d for ty, d in got if ty == AD_IF_RELEVANT and AD_SIGNEDPATH in contained_types(d)]
    assert len(paths) == 1


def cross_realm_tgt(authdata):
    """A TGT issued by B.TEST (whose key with A.TEST the suite knows) carrying `authdata`."""
    key = c.string_to_key(18, "cross-in", "B.TESTkrbtgtA.TEST")
    tgt = t.make_ticket(["krbtgt", REALM], "B.TEST", key, ["bob"], "B.TEST")
    enc = decoder.decode(_enctype_table[key.enctype].decrypt(key, 2, bytes(
        tgt.ticket["enc-part"]["cipher"])), asn1Spec=k.EncTicketPart())[0]
    ad = enc.setComponentByName("authorization-data").getComponentByName("authorization-data")
    for i, (ty, data) in enumerate(authdata):
        ad.setComponentByPosition(i)
        ad[i]["ad-type"] = ty
        ad[i]["ad-data"] = data
    tgt.ticket["enc-part"]["cipher"] = _enctype_table[key.enctype].encrypt(
        key, 2, encoder.encode(enc), None)
    return tgt


def test_mandatory_for_kdc_in_a_presented_ticket_is_refused(deleg_kdc):
    ok = t.ask(deleg_kdc, cross_realm_tgt([(LOCAL, b"foreign")]), ["backend", "x"])
    assert ok.error is None, ok.etext
    assert (LOCAL, b"foreign") in elements(ok.ticket_part(key_of("backend/x")))
    r = t.ask(deleg_kdc, cross_realm_tgt([(AD_MANDATORY_FOR_KDC, ad_der([(LOCAL, b"x")]))]),
              ["backend", "x"])
    assert (r.code, r.etext) == (12, "HANDLE_AUTHDATA")
    c.wait_for_log(deleg_kdc.log, "authdata (tgt) handling failure")


def as_ticket(kdc, server):
    """A service ticket straight from the AS exchange (the user's password known)."""
    r = c.Reply(c.send_udp(kdc.port, c.as_req(["user"], REALM, server=list(server))))
    assert r.error is None, r.etext
    return r


def test_plugins_add_their_elements(plugin_kdc):
    r = as_ticket(plugin_kdc, ("backend", "x"))
    cipher = bytes(r.rep["ticket"]["enc-part"]["cipher"])
    key = key_of("backend/x")
    enc = decoder.decode(_enctype_table[18].decrypt(key, 2, cipher), asn1Spec=k.EncTicketPart())[0]
    got = elements(enc)
    # Initial tickets: the current interface and the legacy one.
    assert (-1001, b"riv5 test plug-in: current") in got
    assert (-1001, b"riv5 test plug-in: legacy") in got
    tgt = t.get_tgt(plugin_kdc, "user", "userpass")
    svc = t.ask(plugin_kdc, tgt, ["backend", "x"])
    assert svc.error is None, svc.etext
    got = elements(svc.ticket_part(key))
    # Before the TGT's own elements (copied by the "tgt" system) comes the plug-in's new one.
    assert got[0] == (-1001, b"riv5 test plug-in: current")
    # A plug-in whose initialisation fails is left out and named in the log.
    c.wait_for_log(plugin_kdc.log, "authdata failing-test failed to initialize")
    assert not any(b"failing" in d for _, d in got)
