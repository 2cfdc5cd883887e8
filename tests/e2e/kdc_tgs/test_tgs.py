"""The TGS road end to end over loopback: service tickets decrypted with the service's key,
renewal and validation, user-to-user, policy refusals with their e-text and log lines,
cross-realm tickets with their transited field, the nearest cross-realm TGT and host referrals.
Requests are built and replies decoded with impacket's RFC 4120 schema."""
import re
import time

import pytest

import tgs_helpers as h
from tgs_helpers import c, tgs_kdc  # noqa: F401  (the suite's KDC fixture)

SVC_KEY = h.key_of(h.REALM + "host" + "svc.a.test", h.SVC_PW)
CROSS_OUT_KEY = h.key_of(h.REALM + "krbtgt" + "B.TEST", h.CROSS_OUT_PW)
CROSS_IN_KEY = h.key_of("B.TEST" + "krbtgt" + h.REALM, h.CROSS_IN_PW)


def test_service_ticket(tgs_kdc):
    tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    nonce = 4242
    r = h.ask(tgs_kdc, tgt, h.SVC, nonce=nonce)
    assert r.error is None, r.etext
    # DER: the schema re-encodes the reply to the same bytes.
    assert c.encoder.encode(r.rep) == r.data
    assert h.names(r.rep["ticket"]["sname"]) == h.SVC
    assert h.names(r.rep["cname"]) == ["user"]
    enc = r.decrypt(tgt.key)
    assert int(enc["nonce"]) == nonce
    assert h.flag(enc["flags"], "forwardable") and h.flag(enc["flags"], "enc-pa-rep")
    assert not h.flag(enc["flags"], "initial")
    part = r.ticket_part(SVC_KEY)
    assert h.names(part["cname"]) == ["user"] and str(part["crealm"]) == h.REALM
    assert bytes(part["key"]["keyvalue"]) == bytes(enc["key"]["keyvalue"])
    assert int(r.rep["ticket"]["enc-part"]["kvno"]) == 1
    assert h.flag(part["flags"], "transited-policy-checked")
    authtime = c.parse_time(part["authtime"])
    assert authtime == c.parse_time(enc["authtime"]) > 0
    line = h.log_line(tgs_kdc, "ISSUE: authtime %d, etypes {rep=18 tkt=18 ses=18}, user@%s "
                      "for host/svc.a.test@%s" % (authtime, h.REALM, h.REALM))
    assert re.search(r"TGS_REQ \(2 etypes \{18 17\}\) 127\.0\.0\.1: ISSUE: authtime \d+, "
                     r"etypes \{rep=18 tkt=18 ses=18\}, user@A\.TEST for "
                     r"host/svc\.a\.test@A\.TEST$", line)


def test_reply_under_the_subkey(tgs_kdc):
    tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    sub = h.Key(17, bytes(range(16)))
    r = h.ask(tgs_kdc, tgt, h.SVC, subkey=sub)
    assert r.error is None, r.etext
    assert int(r.rep["enc-part"]["etype"]) == 17
    enc = r.decrypt(sub, usage=9)
    assert h.names(enc["sname"]) == h.SVC


def test_body_checksum_is_required(tgs_kdc):
    tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    r = h.ask(tgs_kdc, tgt, h.SVC, cksum=False)
    assert r.code == 50 and r.etext == "PROCESS_TGS"
    # The header ticket is not handed on when its check fails: no client name in the line.
    line = h.log_line(tgs_kdc, "PROCESS_TGS: authtime 0,  <unknown client> for <unknown server>")
    assert line.endswith(", Inappropriate type of checksum in message")


@pytest.mark.parametrize("who,server,options,code,status", [
    ("nofwd", h.SVC, ("forwardable",), 13, "TGT NOT FORWARDABLE"),
    ("user", ["svcnosvr", "x"], (), 27, "SERVER NOT ALLOWED"),
    ("user", ["svcpreauth", "x"], (), 60, "NO PREAUTH"),
    ("user", h.SVC, ("validate",), 13, "VALIDATE VALID TICKET"),
    ("user", h.SVC, ("renew",), 13, "TICKET NOT RENEWABLE"),
])
def test_policy_refusals(tgs_kdc, who, server, options, code, status):
    pw = {"user": "userpass", "nofwd": "nofwdpass"}[who]
    tgt = h.get_tgt(tgs_kdc, who, pw, options=())
    r = h.ask(tgs_kdc, tgt, server, options=options)
    assert r.code == code
    assert r.etext == status
    assert h.names(r.error["cname"]) == [who]
    sname = "/".join(server) + "@" + h.REALM
    line = h.log_line(tgs_kdc, ": %s: authtime" % status)
    assert re.search(r"TGS_REQ \(2 etypes \{18 17\}\) 127\.0\.0\.1: %s: authtime \d+,  "
                     r"%s@A\.TEST for %s, .+$" % (re.escape(status), who, re.escape(sname)), line)


def test_unknown_server(tgs_kdc):
    tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    r = h.ask(tgs_kdc, tgt, ["host", "nowhere.a.test"])
    assert r.code == 7 and r.etext == "LOOKING_UP_SERVER"


def test_renewal(tgs_kdc):
    now = int(time.time())
    tgt = h.get_tgt(tgs_kdc, "user", "userpass", options=("forwardable", "renewable"),
                    till=now + 3600, rtime=now + 7 * 86400)
    time.sleep(1.1)
    r = h.ask(tgs_kdc, tgt, ["krbtgt", h.REALM], options=("renew", "renewable"))
    assert r.error is None, r.etext
    enc = r.decrypt(tgt.key)
    start, end = c.parse_time(enc["starttime"]), c.parse_time(enc["endtime"])
    assert end - start == pytest.approx(3600, abs=2)
    assert start >= now + 1
    # The renewed ticket keeps the presented ticket's flags (INITIAL among them).
    assert h.flag(enc["flags"], "renewable") and h.flag(enc["flags"], "initial")
    assert c.parse_time(enc["renew-till"]) <= now + 7 * 86400 + 1


def test_validation_of_a_postdated_ticket(tgs_kdc):
    now = int(time.time())
    tgt = h.get_tgt(tgs_kdc, "user", "userpass", options=("allow-postdate", "postdated"),
                    from_time=now + 3, till=now + 3600)
    r = h.ask(tgs_kdc, tgt, ["krbtgt", h.REALM], options=("validate",))
    if time.time() < now + 3:
        assert r.code == 33 and r.etext == "NOT_YET_VALID"
    time.sleep(max(0.0, now + 4 - time.time()))
    r = h.ask(tgs_kdc, tgt, ["krbtgt", h.REALM], options=("validate",))
    assert r.error is None, r.etext
    enc = r.decrypt(tgt.key)
    assert not h.flag(enc["flags"], "invalid") and h.flag(enc["flags"], "postdated")


def test_postdated_service_ticket(tgs_kdc):
    now = int(time.time())
    tgt = h.get_tgt(tgs_kdc, "user", "userpass", options=("forwardable", "allow-postdate"))
    r = h.ask(tgs_kdc, tgt, h.SVC, options=("postdated",), from_time=now + 600,
              till=now + 1200)
    assert r.error is None, r.etext
    enc = r.decrypt(tgt.key)
    assert h.flag(enc["flags"], "postdated") and h.flag(enc["flags"], "invalid")
    assert c.parse_time(enc["starttime"]) == now + 600
    assert c.parse_time(enc["endtime"]) == now + 1200


def test_user_to_user(tgs_kdc):
    tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    other = h.get_tgt(tgs_kdc, "user2", "user2pass")
    r = h.ask(tgs_kdc, tgt, ["user2"], name_type=1, options=("enc-tkt-in-skey",),
              additional=[other.ticket])
    assert r.error is None, r.etext
    assert int(r.rep["ticket"]["enc-part"]["kvno"]) == 0 if r.rep["ticket"]["enc-part"][
        "kvno"].hasValue() else True
    part = r.ticket_part(other.key)
    assert h.names(part["cname"]) == ["user"]


def test_user_to_user_with_another_clients_tgt(tgs_kdc):
    tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    other = h.get_tgt(tgs_kdc, "user2", "user2pass")
    r = h.ask(tgs_kdc, tgt, ["user3"], name_type=1, options=("enc-tkt-in-skey",),
              additional=[other.ticket])
    assert r.code == 26 and r.etext == "2ND_TKT_MISMATCH"
    line = h.log_line(tgs_kdc, "2ND_TKT_MISMATCH")
    assert re.search(r"TGS_REQ 127\.0\.0\.1: 2ND_TKT_MISMATCH: authtime \d+, user@A\.TEST for "
                     r"user3@A\.TEST, 2nd tkt client user2@A\.TEST$", line)


def test_user_to_user_refusals(tgs_kdc):
    tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    svc = h.ask(tgs_kdc, tgt, h.SVC)
    r = h.ask(tgs_kdc, tgt, ["user2"], name_type=1, options=("enc-tkt-in-skey",),
              additional=[svc.rep["ticket"]])
    assert r.code == 12 and r.etext == "2ND_TKT_NOT_TGS"
    r = h.ask(tgs_kdc, tgt, ["nodupskey"], name_type=1, options=("enc-tkt-in-skey",),
              additional=[tgt.ticket])
    assert r.code == 12 and r.etext == "DUP_SKEY DISALLOWED"


def test_cross_realm_tgt(tgs_kdc):
    tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    r = h.ask(tgs_kdc, tgt, ["krbtgt", "B.TEST"])
    assert r.error is None, r.etext
    assert h.names(r.rep["ticket"]["sname"]) == ["krbtgt", "B.TEST"]
    part = r.ticket_part(CROSS_OUT_KEY)
    assert h.names(part["cname"]) == ["user"]
    assert bytes(part["transited"]["contents"]) == b""


def test_nearest_tgt_on_the_realm_path(tgs_kdc):
    # No key for X.B.TEST: the path A.TEST, TEST, B.TEST, X.B.TEST ends at the B.TEST key.
    tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    r = h.ask(tgs_kdc, tgt, ["krbtgt", "X.B.TEST"])
    assert r.error is None, r.etext
    assert h.names(r.rep["ticket"]["sname"]) == ["krbtgt", "B.TEST"]
    r.ticket_part(CROSS_OUT_KEY)
    h.log_line(tgs_kdc, "TGS_REQ: issuing TGT krbtgt/B.TEST@A.TEST")
    h.log_line(tgs_kdc, "ISSUE: authtime")


def test_host_referral(tgs_kdc):
    tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    r = h.ask(tgs_kdc, tgt, ["host", "h.b.test"], name_type=3,
              options=("forwardable", "canonicalize"))
    assert r.error is None, r.etext
    assert h.names(r.rep["ticket"]["sname"]) == ["krbtgt", "B.TEST"]
    assert str(r.rep["ticket"]["realm"]) == h.REALM
    r.ticket_part(CROSS_OUT_KEY)
    # Without canonicalize there is no referral.
    r = h.ask(tgs_kdc, tgt, ["host", "h.b.test"], name_type=3)
    assert r.code == 7 and r.etext == "LOOKING_UP_SERVER"
    # A host name without a dot is never referred.
    r = h.ask(tgs_kdc, tgt, ["host", "hb"], name_type=3, options=("canonicalize",))
    assert r.code == 7


def test_ticket_for_a_client_of_another_realm_records_the_transit(tgs_kdc):
    # A TGT that B.TEST issued to a client of C.TEST: B.TEST enters the transited field, and
    # the configured path C.TEST -> B.TEST -> A.TEST accepts it.
    tgt = h.make_ticket(["krbtgt", h.REALM], "B.TEST", CROSS_IN_KEY, ["carol"], "C.TEST")
    r = h.ask(tgs_kdc, tgt, h.SVC)
    assert r.error is None, r.etext
    part = r.ticket_part(SVC_KEY)
    assert str(part["crealm"]) == "C.TEST"
    assert int(part["transited"]["tr-type"]) == 1
    assert bytes(part["transited"]["contents"]) == b"B.TEST"
    assert h.flag(part["flags"], "transited-policy-checked")


def test_bad_transit_path_refused(tgs_kdc):
    # No path from D.TEST through B.TEST is configured: the realm rejects bad transit paths.
    tgt = h.make_ticket(["krbtgt", h.REALM], "B.TEST", CROSS_IN_KEY, ["dave"], "D.TEST")
    r = h.ask(tgs_kdc, tgt, h.SVC)
    assert r.code == 12 and r.etext == "BAD_TRANSIT"
    h.log_line(tgs_kdc, "bad realm transit path from 'dave@D.TEST' to "
                        "'host/svc.a.test@A.TEST' via 'B.TEST'")


def test_foreign_tgt_for_a_local_client_fails_lineage(tgs_kdc):
    tgt = h.make_ticket(["krbtgt", h.REALM], "B.TEST", CROSS_IN_KEY, ["user"], h.REALM)
    r = h.ask(tgs_kdc, tgt, h.SVC)
    assert r.code == 12 and r.etext == "PROCESS_TGS"
    h.log_line(tgs_kdc, "PROCESS_TGS: failed lineage check")


def test_undecodable_request_gets_no_answer(tgs_kdc):
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1.0)
        s.sendto(b"\x6c\x03\x02\x01\x05", ("127.0.0.1", tgs_kdc.port))
        with pytest.raises(socket.timeout):
            s.recv(4096)


@pytest.mark.parametrize("evidence_options,target,code,status", [
    # The database grants no delegation rights here: its refusal code is sent.
    (("forwardable",), ["backend", "x"], 13, "NOT_ALLOWED_TO_DELEGATE"),
    (("forwardable",), ["krbtgt", h.REALM], 12, "NOT_ALLOWED_TO_DELEGATE"),
    ((), ["backend", "x"], 60, "EVIDENCE_TKT_NOT_FORWARDABLE"),
])
def test_constrained_delegation_refusals(tgs_kdc, evidence_options, target, code, status):
    user = h.get_tgt(tgs_kdc, "user", "userpass", options=evidence_options)
    evidence = h.ask(tgs_kdc, user, h.SVC, options=evidence_options)
    assert evidence.error is None, evidence.etext
    svc = h.get_tgt(tgs_kdc, "host/svc.a.test", h.SVC_PW)
    r = h.ask(tgs_kdc, svc, target, options=("forwardable", "cname-in-addl-tkt"),
              additional=[evidence.rep["ticket"]])
    assert r.code == code and r.etext == status


def test_constrained_delegation_with_a_ticket_for_another_service(tgs_kdc):
    user = h.get_tgt(tgs_kdc, "user", "userpass")
    other = h.get_tgt(tgs_kdc, "user2", "user2pass")
    # user2's TGT is no ticket to the requesting service.
    svc = h.get_tgt(tgs_kdc, "host/svc.a.test", h.SVC_PW)
    r = h.ask(tgs_kdc, svc, ["backend", "x"], options=("forwardable", "cname-in-addl-tkt"),
              additional=[other.ticket])
    assert r.code == 26
    del user
