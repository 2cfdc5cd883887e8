"""The AS road end to end: tickets, pre-authentication, policy refusals and their log lines."""
import re
import time

import pytest

from conftest import needs_kdc
import kdcclient as c

pytestmark = needs_kdc

REALM = "TEST.REALM"
TGS = "krbtgt/TEST.REALM@TEST.REALM"


def ask(kdc, client, **kw):
    return c.Reply(c.send_udp(kdc.port, c.as_req(client, REALM, **kw)))


def user_key(name, password, etype=c.AES256):
    return c.string_to_key(etype, password, REALM + name)


def log_line(kdc, needle):
    return c.wait_for_log(kdc.log, needle)[-1]


def test_tgt_without_preauth(kdc):
    nonce = 12345
    r = ask(kdc, ["user"], nonce=nonce)
    assert r.error is None, r.etext
    # The reply is DER: the RFC 4120 pyasn1 module re-encodes it to the same bytes.
    assert c.encoder.encode(r.rep) == r.data
    assert str(r.rep["crealm"]) == REALM
    assert [str(x) for x in r.rep["cname"]["name-string"]] == ["user"]
    assert [str(x) for x in r.rep["ticket"]["sname"]["name-string"]] == ["krbtgt", REALM]
    enc = r.decrypt(user_key("user", "userpass"))
    assert int(enc["nonce"]) == nonce
    assert int(enc["key"]["keytype"]) == c.AES256
    flags = str(enc["flags"].asBinary())
    assert flags[c.TKT_FLG_BITS["initial"]] == "1"
    assert flags[c.TKT_FLG_BITS["forwardable"]] == "1"
    assert flags[c.TKT_FLG_BITS["pre-authent"]] == "0"
    # The start time equals the auth time, so it is left out.
    assert not enc["starttime"].hasValue()
    authtime = c.parse_time(enc["authtime"])
    line = log_line(kdc, "AS_REQ (2 etypes {18 17}) 127.0.0.1: ISSUE:")
    assert line.endswith("AS_REQ (2 etypes {18 17}) 127.0.0.1: ISSUE: authtime %d, "
                         "etypes {rep=18 tkt=18 ses=18}, user@%s for %s" % (authtime, REALM, TGS))
    # ETYPE-INFO2 with the reply key's enctype and the principal's salt.
    pas = dict(r.padata())
    assert 19 in pas and 11 not in pas and 3 not in pas
    assert c.etype_info2(pas[19]) == [(c.AES256, REALM + "user")]


def test_preauth_required_hints(kdc):
    r = ask(kdc, ["puser"])
    assert r.code == 25
    assert r.etext == "NEEDED_PREAUTH"
    assert c.encoder.encode(r.error) == r.data
    md = r.method_data()
    assert [t for t, _ in md] == [136, 19, 2, 133]
    hints = dict(md)
    # The cookie is there for the client to send back; its bytes are the KDC's own business.
    assert hints[136] == b"" and hints[2] == b"" and len(hints[133]) > 0
    assert c.etype_info2(hints[19]) == [(c.AES256, REALM + "puser"),
                                        (c.AES128, REALM + "puser")]
    line = log_line(kdc, "NEEDED_PREAUTH")
    assert re.search(r"AS_REQ \(2 etypes \{18 17\}\) 127\.0\.0\.1: NEEDED_PREAUTH: "
                     r"puser@TEST\.REALM for krbtgt/TEST\.REALM@TEST\.REALM, .+$", line)


def test_hw_preauth_hint_list(kdc):
    r = ask(kdc, ["hwuser"])
    assert r.code == 25
    assert r.etext == "NEEDED_HW_PREAUTH"
    assert [t for t, _ in r.method_data()] == [136, 133]


def test_encrypted_timestamp(kdc):
    key = user_key("puser", "ppass")
    r = ask(kdc, ["puser"], padata=[(2, c.enc_timestamp(key))])
    assert r.error is None, r.etext
    enc = r.decrypt(key)
    assert str(enc["flags"].asBinary())[c.TKT_FLG_BITS["pre-authent"]] == "1"
    log_line(kdc, "ISSUE: authtime")


def test_encrypted_timestamp_wrong_password(kdc):
    key = user_key("puser", "wrong")
    r = ask(kdc, ["puser"], padata=[(2, c.enc_timestamp(key))])
    assert r.code == 31
    assert r.etext == "PREAUTH_FAILED"
    line = log_line(kdc, "preauth (encrypted_timestamp) verify failure:")
    assert line
    log_line(kdc, ": PREAUTH_FAILED: puser@TEST.REALM")


def test_encrypted_timestamp_skew(kdc):
    key = user_key("puser", "ppass")
    r = ask(kdc, ["puser"], padata=[(2, c.enc_timestamp(key, time.time() - 3600))])
    assert r.code == 37


def test_unknown_padata_only_is_judged_as_missing(kdc):
    r = ask(kdc, ["puser"], padata=[(9999, b"x")])
    assert r.code == 25


@pytest.mark.parametrize("client,server,options,code,status", [
    (["locked"], None, ("forwardable",), 18, "CLIENT LOCKED OUT"),
    (["expired"], None, (), 1, "CLIENT EXPIRED"),
    (["pwexpired"], None, (), 23, "CLIENT KEY EXPIRED"),
    (["mustchange"], None, (), 23, "REQUIRED PWCHANGE"),
    (["user"], ["svcexpired", "x"], (), 2, "SERVICE EXPIRED"),
    (["user"], ["svclocked", "x"], (), 7, "SERVICE LOCKED OUT"),
    (["user"], ["svcnosvr", "x"], (), 27, "SERVICE NOT ALLOWED"),
    (["user"], None, ("renew",), 13, "INVALID AS OPTIONS"),
    (["user"], None, ("validate",), 13, "INVALID AS OPTIONS"),
    (["noproxy"], None, ("proxiable",), 12, "PROXIABLE NOT ALLOWED"),
    (["nopost"], None, ("allow-postdate",), 10, "POSTDATE NOT ALLOWED"),
    (["norenew"], None, ("renewable",), 12, "RENEWABLE NOT ALLOWED"),
    (["nobody"], None, (), 6, "CLIENT_NOT_FOUND"),
    (["user"], ["no", "such"], (), 7, "SERVER_NOT_FOUND"),
    (["user"], None, ("request-anonymous",), 13,
     "Anonymous requested but anonymous principal not used."),
])
def test_policy_refusals(kdc, client, server, options, code, status):
    r = ask(kdc, client, server=server, options=options)
    assert r.code == code
    assert r.etext == status
    line = log_line(kdc, ": %s: %s@TEST.REALM" % (status, client[0]))
    assert ", " in line.split(status, 1)[1]


def test_password_expired_client_may_change_password(kdc):
    r = ask(kdc, ["pwexpired"], server=["regctl", "changepw"])
    assert r.error is None, r.etext


def test_forwardable_refused_only_after_preauth(kdc):
    r = ask(kdc, ["nofwd"], options=("forwardable",))
    assert r.code == 25
    key = user_key("nofwd", "nofwdpass")
    r = ask(kdc, ["nofwd"], options=("forwardable",), padata=[(2, c.enc_timestamp(key))])
    assert r.code == 12
    assert r.etext == "FORWARDABLE NOT ALLOWED"


def test_no_common_enctype(kdc):
    r = ask(kdc, ["rc4user"], etypes=(c.AES256,))
    assert r.code == 14
    assert r.etext == "CANT_FIND_CLIENT_KEY"


def test_session_enctypes_attribute(kdc):
    r = ask(kdc, ["user"], server=["aes128only", "x"])
    assert r.error is None, r.etext
    enc = r.decrypt(user_key("user", "userpass"))
    assert int(enc["key"]["keytype"]) == c.AES128


def test_life_limits_and_renewable_ok(kdc):
    now = int(time.time())
    r = ask(kdc, ["shortlife"], options=("renewable-ok",), till=now + 30 * 86400)
    assert r.error is None, r.etext
    enc = r.decrypt(user_key("shortlife", "x"))
    authtime = c.parse_time(enc["authtime"])
    assert c.parse_time(enc["endtime"]) == authtime + 3600
    assert str(enc["flags"].asBinary())[c.TKT_FLG_BITS["renewable"]] == "1"
    assert c.parse_time(enc["renew-till"]) == authtime + 7200


def test_rc4_reply(kdc):
    r = ask(kdc, ["rc4user"], etypes=(c.RC4,))
    assert r.error is None, r.etext
    key = c.string_to_key(c.RC4, "rc4pass", "")
    enc = r.decrypt(key)
    assert int(enc["key"]["keytype"]) == c.RC4
    # RC4 asks for ETYPE-INFO and PW-SALT as well.
    assert [t for t, _ in r.padata()] == [11, 19, 3]


def test_renewable_ok_respects_server_attribute(kdc):
    now = int(time.time())
    r = ask(kdc, ["shortlife"], server=["norenewsvc", "x"], options=("renewable-ok",),
            till=now + 30 * 86400)
    assert r.error is None, r.etext
    enc = r.decrypt(user_key("shortlife", "x"))
    assert str(enc["flags"].asBinary())[c.TKT_FLG_BITS["renewable"]] == "0"
    assert not enc["renew-till"].hasValue()


def test_postdated_ticket(kdc):
    now = int(time.time())
    start = now + 3600
    r = ask(kdc, ["user"], options=("allow-postdate", "postdated"), from_time=start,
            till=start + 3600)
    assert r.error is None, r.etext
    enc = r.decrypt(user_key("user", "userpass"))
    flags = str(enc["flags"].asBinary())
    assert flags[6] == "1" and flags[7] == "1"  # POSTDATED and INVALID
    assert c.parse_time(enc["starttime"]) == start
    assert c.parse_time(enc["endtime"]) == start + 3600


def test_till_zero_gives_life_limits(kdc):
    r = ask(kdc, ["shortlife"], till=0)
    assert r.error is None, r.etext
    enc = r.decrypt(user_key("shortlife", "x"))
    assert c.parse_time(enc["endtime"]) == c.parse_time(enc["authtime"]) + 3600


def test_protected_negotiation_padata(kdc):
    key = user_key("puser", "ppass")
    r = ask(kdc, ["puser"], padata=[(2, c.enc_timestamp(key)), (149, b"")])
    assert r.error is None, r.etext
    assert c.enc_padata_types(r.plaintext(key)) == [149, 136]
    # Without PA-REQ-ENC-PA-REP there is none.
    r = ask(kdc, ["puser"], padata=[(2, c.enc_timestamp(key))])
    assert c.enc_padata_types(r.plaintext(key)) == []


def test_time_offset_moves_the_realm_clock(kdc_realm):
    from conftest import Kdc
    k = Kdc(kdc_realm)
    k.start("-T", "7200")
    now = int(time.time())
    r = c.Reply(c.send_udp(k.port, c.as_req(["user"], REALM, till=now + 86400 * 2)))
    assert r.error is None, r.etext
    authtime = c.parse_time(r.decrypt(user_key("user", "userpass"))["authtime"])
    assert abs(authtime - (now + 7200)) < 120
