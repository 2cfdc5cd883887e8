"""S4U2Self and S4U2Proxy against ticketsrvd with tktprobe -U and -U -P, the delegation list
that regctl.local sets, the evidence ticket's checks and the signed delegation path."""
import os
import time

import pytest
from pyasn1.codec.der import decoder, encoder

from impacket.krb5 import asn1 as k
from impacket.krb5.ccache import CCache
from impacket.krb5.crypto import Key, _enctype_table

from conftest import PROXY, REALM, key_of, regctl
import fast_helpers as f

c = f.c
t = f.t


def keytab(kdc, name):
    return os.path.join(kdc.realm.dir, name.replace("/", "_") + ".keytab")


def proxy_cache(kdc, tmp_path):
    cc = "FILE:" + str(tmp_path / "proxy")
    kdc.realm.run("tktobtain", "-f", "-k", "-t", keytab(kdc, PROXY), "-c", cc, PROXY)
    return cc


def creds(cc):
    """(client, server) -> decoded Ticket of each credential in the cache."""
    out = {}
    for cred in CCache.loadFile(cc[len("FILE:"):]).credentials:
        client = cred["client"].prettyPrint().decode()
        server = cred["server"].prettyPrint().decode()
        if "X-CACHECONF:" in server:
            continue
        tkt = decoder.decode(cred.ticket["data"], asn1Spec=k.Ticket())[0]
        out[(client, server)] = tkt
    return out


def open_ticket(tkt, name):
    cipher = bytes(tkt["enc-part"]["cipher"])
    key = key_of(name)
    plain = _enctype_table[key.enctype].decrypt(key, 2, cipher)
    return decoder.decode(plain, asn1Spec=k.EncTicketPart())[0]


def seal_ticket(tkt, enc, name):
    key = key_of(name)
    tkt["enc-part"]["cipher"] = _enctype_table[key.enctype].encrypt(key, 2, encoder.encode(enc),
                                                                   None)
    return tkt


def cname(enc):
    return [str(x) for x in enc["cname"]["name-string"]]


AD_IF_RELEVANT, AD_SIGNEDPATH = 1, 512


def signed_paths(enc):
    """The AD-SIGNEDPATH elements (bytes) inside the ticket's AD-IF-RELEVANT containers."""
    found = []
    if not enc["authorization-data"].hasValue():
        return found
    for ad in enc["authorization-data"]:
        if int(ad["ad-type"]) != AD_IF_RELEVANT:
            continue
        inner = decoder.decode(bytes(ad["ad-data"]), asn1Spec=k.AuthorizationData())[0]
        found += [bytes(x["ad-data"]) for x in inner if int(x["ad-type"]) == AD_SIGNEDPATH]
    return found


def s4u2self(kdc, tmp_path, user="user"):
    cc = proxy_cache(kdc, tmp_path)
    r = kdc.realm.run("tktprobe", "-c", cc, "-k", keytab(kdc, PROXY), "-U", user, PROXY,
                      check=False)
    return cc, r


def test_s4u2self(deleg_kdc, tmp_path):
    cc, r = s4u2self(deleg_kdc, tmp_path)
    assert r.returncode == 0, r.stderr
    assert "keytab entry valid" in r.stdout
    tkt = creds(cc)[("user@" + REALM, PROXY + "@" + REALM)]
    enc = open_ticket(tkt, PROXY)
    assert cname(enc) == ["user"]
    assert c.bit_set(enc["flags"], 1)  # forwardable: the proxy may authenticate as delegate
    assert len(signed_paths(enc)) == 1
    c.wait_for_log(deleg_kdc.log, "for %s@%s" % (PROXY, REALM))


def test_s4u2self_for_an_unknown_user(deleg_kdc, tmp_path):
    _, r = s4u2self(deleg_kdc, tmp_path, user="nobody")
    assert r.returncode == 1
    c.wait_for_log(deleg_kdc.log, "UNKNOWN_S4U2SELF_PRINCIPAL")


def test_s4u2proxy_to_an_allowed_service(deleg_kdc, tmp_path):
    cc = proxy_cache(deleg_kdc, tmp_path)
    r = deleg_kdc.realm.run("tktprobe", "-c", cc, "-k", keytab(deleg_kdc, PROXY), "-U", "user",
                            "-P", "backend/x", check=False)
    assert r.returncode == 0, r.stderr
    tkt = creds(cc)[("user@" + REALM, "backend/x@" + REALM)]
    enc = open_ticket(tkt, "backend/x")
    assert cname(enc) == ["user"]
    # The new ticket's signed path names the proxy it was delegated through.
    paths = signed_paths(enc)
    assert len(paths) == 1
    assert PROXY.split("/")[0].encode() in paths[0] and b"svc.a.test" in paths[0]


def test_s4u2proxy_to_a_service_not_in_the_list(deleg_kdc, tmp_path):
    cc = proxy_cache(deleg_kdc, tmp_path)
    r = deleg_kdc.realm.run("tktprobe", "-c", cc, "-k", keytab(deleg_kdc, PROXY), "-U", "user",
                            "-P", "other/x", check=False)
    assert r.returncode == 1
    assert "constrained delegation failed" in r.stderr
    line = c.wait_for_log(deleg_kdc.log, "NOT_ALLOWED_TO_DELEGATE")[-1]
    assert "other/x@" + REALM in line


def test_delegation_list_follows_regctl(deleg_kdc, tmp_path):
    realm = deleg_kdc.realm
    regctl(realm, "setstr %s allowed_to_delegate_to backend/x,plain/x" % PROXY)
    try:
        cc = proxy_cache(deleg_kdc, tmp_path)
        r = realm.run("tktprobe", "-c", cc, "-k", keytab(deleg_kdc, PROXY), "-U", "user", "-P",
                      "plain/x", check=False)
        assert r.returncode == 0, r.stderr
        regctl(realm, "delstr %s allowed_to_delegate_to" % PROXY)
        cc = "FILE:" + str(tmp_path / "again")
        realm.run("tktobtain", "-f", "-k", "-t", keytab(deleg_kdc, PROXY), "-c", cc, PROXY)
        r = realm.run("tktprobe", "-c", cc, "-k", keytab(deleg_kdc, PROXY), "-U", "user", "-P",
                      "backend/x", check=False)
        assert r.returncode == 1
    finally:
        regctl(realm, "setstr %s allowed_to_delegate_to backend/x@%s" % (PROXY, REALM))


def proxy_tgt(kdc):
    return t.get_tgt(kdc, PROXY, "svcpass")


def evidence(kdc, tmp_path):
    """A real S4U2Self ticket in user's name to the proxy."""
    cc, r = s4u2self(kdc, tmp_path)
    assert r.returncode == 0, r.stderr
    return creds(cc)[("user@" + REALM, PROXY + "@" + REALM)]


def delegate(kdc, ev, target=("backend", "x")):
    return t.ask(kdc, proxy_tgt(kdc), list(target), options=("forwardable", "cname-in-addl-tkt"),
                 additional=[ev])


def test_s4u2proxy_by_hand_and_the_evidence_rules(deleg_kdc, tmp_path):
    ev = evidence(deleg_kdc, tmp_path)
    r = delegate(deleg_kdc, ev)
    assert r.error is None, r.etext
    enc = r.ticket_part(key_of("backend/x"))
    assert cname(enc) == ["user"]
    # The new ticket ends no later than the evidence ticket.
    ev_enc = open_ticket(ev, PROXY)
    assert c.parse_time(enc["endtime"]) <= c.parse_time(ev_enc["endtime"])

    now = int(time.time())
    cases = [
        # expired beyond the clock skew
        (dict(endtime=now - 3600), 32, "EVIDENCE_TKT_EXPIRED"),
        # not yet valid
        (dict(starttime=now + 3600, endtime=now + 7200), 33, "EVIDENCE_TKT_NOT_YET_VALID"),
        # marked invalid
        (dict(flags_add=7), 13, "EVIDENCE_TKT_INVALID"),
    ]
    for change, code, status in cases:
        e = decoder.decode(encoder.encode(ev_enc), asn1Spec=k.EncTicketPart())[0]
        if "endtime" in change:
            e["endtime"] = c.kerberos_time(change["endtime"])
        if "starttime" in change:
            e["starttime"] = c.kerberos_time(change["starttime"])
        if "flags_add" in change:
            bits = str(e["flags"].asBinary()).ljust(32, "0")
            bits = bits[:change["flags_add"]] + "1" + bits[change["flags_add"] + 1:]
            e["flags"] = f.constants.encodeFlags([i for i, b in enumerate(bits) if b == "1"])
        forged = seal_ticket(decoder.decode(encoder.encode(ev), asn1Spec=k.Ticket())[0], e,
                             PROXY)
        r = delegate(deleg_kdc, forged)
        assert (r.code, r.etext) == (code, status), change


def test_signed_path_is_required_and_checked(deleg_kdc, tmp_path):
    ev = evidence(deleg_kdc, tmp_path)
    ev_enc = open_ticket(ev, PROXY)
    # Without its signed path the proxy's own ticket proves nothing.
    bare = k.EncTicketPart()
    for name in ("flags", "key", "crealm", "cname", "transited", "authtime", "starttime",
                 "endtime", "renew-till"):
        if ev_enc[name].hasValue():
            bare[name] = ev_enc[name]
    r = delegate(deleg_kdc, seal_ticket(decoder.decode(encoder.encode(ev), asn1Spec=k.Ticket())[0],
                                        bare, PROXY))
    assert r.code == 13
    # The path is bound to the ticket's client: moving it to another user's ticket fails.
    moved = decoder.decode(encoder.encode(ev_enc), asn1Spec=k.EncTicketPart())[0]
    moved["cname"]["name-string"][0] = "nofwd"
    r = delegate(deleg_kdc, seal_ticket(decoder.decode(encoder.encode(ev), asn1Spec=k.Ticket())[0],
                                        moved, PROXY))
    assert r.code == 13
    # A tampered path fails as well.
    tampered = decoder.decode(encoder.encode(ev_enc), asn1Spec=k.EncTicketPart())[0]
    ad = tampered["authorization-data"][0]
    data = bytearray(bytes(ad["ad-data"]))
    data[-1] ^= 0x01
    ad["ad-data"] = bytes(data)
    r = delegate(deleg_kdc, seal_ticket(decoder.decode(encoder.encode(ev), asn1Spec=k.Ticket())[0],
                                        tampered, PROXY))
    assert r.code == 13
    # The untouched evidence still works.
    assert delegate(deleg_kdc, ev).error is None


def test_evidence_that_is_not_forwardable(deleg_kdc):
    # A service ticket the user asked for without forwardable cannot be delegated.
    user = t.get_tgt(deleg_kdc, "user", "userpass", options=())
    ev = t.ask(deleg_kdc, user, PROXY.split("/"), options=())
    assert ev.error is None, ev.etext
    r = delegate(deleg_kdc, ev.rep["ticket"])
    assert (r.code, r.etext) == (60, "EVIDENCE_TKT_NOT_FORWARDABLE")


def test_forwardable_service_ticket_as_evidence(deleg_kdc):
    # A user's ordinary forwardable ticket to the proxy (issued by the TGS, so with a signed
    # path keyed by the TGS key) is good evidence.
    user = t.get_tgt(deleg_kdc, "user", "userpass")
    ev = t.ask(deleg_kdc, user, PROXY.split("/"))
    assert ev.error is None, ev.etext
    r = delegate(deleg_kdc, ev.rep["ticket"])
    assert r.error is None, r.etext
    assert cname(r.ticket_part(key_of("backend/x"))) == ["user"]


def test_initial_service_ticket_as_evidence_is_refused(deleg_kdc):
    # A ticket to the proxy straight from the AS exchange carries a path sealed with the proxy's
    # own key rather than the TGS key, so it cannot serve as evidence.
    r = c.Reply(c.send_udp(deleg_kdc.port, c.as_req(["user"], REALM, server=PROXY.split("/"))))
    assert r.error is None, r.etext
    assert len(signed_paths(open_ticket(r.rep["ticket"], PROXY))) == 1
    assert delegate(deleg_kdc, r.rep["ticket"]).code == 13
