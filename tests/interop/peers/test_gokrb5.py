"""gokrb5 (Debian's golang-github-jcmturner-gokrb5.v8-dev, built offline) as the client of our
KDC, the reader of our caches and keytabs, and the other side of AP exchanges with our library."""

import json

import pytest

from peerlib import PASSWORDS, REALM, TGS_REASON, kdc_serves_tgs, needs, run_ours

peer = pytest.mark.peer
ETYPES = {"aes256-sha1": 18, "aes128-sha1": 17, "aes256-sha2": 20, "aes128-sha2": 19, "rc4": 23}


def conf_of(realm, transport, sha2=True):
    if sha2:
        return realm.enc_conf_tcp if transport == "tcp" else realm.enc_conf
    return realm.peer_conf_tcp if transport == "tcp" else realm.peer_conf


@peer("gokrb5", "{enctype}", "login with password ({transport})")
@pytest.mark.parametrize("name,enctype,transport", [
    ("alice", "aes256-sha1", "udp"), ("alice", "aes256-sha1", "tcp"),
    ("a128", "aes128-sha1", "udp"), ("sha2", "aes256-sha2", "udp"),
    ("sha2b", "aes128-sha2", "tcp"), ("rc4u", "rc4", "udp")])
def test_login_with_password(realm, gopeer, name, enctype, transport):
    conf = conf_of(realm, transport, sha2=enctype != "rc4")
    res = json.loads(gopeer("login-password", conf, name, REALM, PASSWORDS[name]).stdout)
    assert res["Client"] == "%s@%s" % (name, REALM)
    assert res["Server"] == "krbtgt/%s@%s" % (REALM, REALM)
    assert res["RepEtype"] == ETYPES[enctype]
    assert res["TicketEtype"] == 18


@peer("gokrb5", "aes256-sha1", "login with wrong password refused")
def test_login_with_wrong_password(realm, gopeer):
    res = gopeer("login-password", realm.enc_conf, "pre", REALM, "wrong-password", check=False)
    assert res.returncode != 0
    assert "KDC_ERR_PREAUTH_FAILED" in res.stderr or "PREAUTH" in res.stderr


@peer("gokrb5", "{enctype}", "login with our keytab")
@pytest.mark.parametrize("name,enctype", [("alice", "aes256-sha1"), ("sha2", "aes256-sha2")])
def test_login_with_our_keytab(realm, gopeer, name, enctype):
    keytab = realm.alice_keytab if name == "alice" else realm.sha2_keytab
    res = json.loads(gopeer("login-keytab", realm.enc_conf, name, REALM, keytab).stdout)
    assert res["Client"] == "%s@%s" % (name, REALM)
    assert res["RepEtype"] == ETYPES[enctype]


@peer("gokrb5", "aes256-sha1", "service ticket through the TGS")
@needs("riv5aptool")
def test_service_ticket(realm, gopeer):
    if not kdc_serves_tgs():
        pytest.skip(TGS_REASON)
    res = json.loads(gopeer("service-ticket", realm.enc_conf, "alice", REALM, PASSWORDS["alice"],
                            "host/svc.peer.test").stdout)
    assert res["Server"] == realm.service
    assert res["Etype"] == 18 and res["Kvno"] == 2
    # Our library's AP-REQ reader takes the AP-REQ gokrb5 made with that ticket.
    out = run_ours(realm, "riv5aptool", "rd", realm.service_keytab, realm.service, res["APReq"],
                   cache=realm.dir + "/unused").stdout
    assert out == "client=alice@%s enctype=18 kvno=2\n" % REALM


@peer("gokrb5", "aes256-sha1", "our cache loaded")
@needs("tktobtain")
def test_loads_our_cache(realm, gopeer, tmp_path):
    cache = tmp_path / "cc"
    run_ours(realm, "tktobtain", "alice", cache=cache, input=PASSWORDS["alice"] + "\n")
    res = json.loads(gopeer("ccache", realm.enc_conf, str(cache)).stdout)
    assert res["Principal"] == "alice@" + REALM
    assert res["Configured"] is True
    assert res["Entries"] >= 1


@pytest.fixture
def service_cache(realm, tmp_path):
    """A cache holding a ticket for our service, straight from the AS exchange of tktobtain."""
    cache = tmp_path / "svc-cc"
    run_ours(realm, "tktobtain", "-S", realm.service, "alice", cache=cache,
             input=PASSWORDS["alice"] + "\n")
    return cache


@peer("gokrb5", "aes256-sha1", "service side accepts our AP-REQ")
@needs("tktobtain", "riv5aptool")
def test_gokrb5_accepts_our_ap_req(realm, gopeer, service_cache):
    ap_req = run_ours(realm, "riv5aptool", "mk", "FILE:%s" % service_cache, realm.service,
                      cache=service_cache).stdout.strip()
    res = json.loads(gopeer("accept", realm.service_keytab, ap_req).stdout)
    assert res["Valid"] is True
    assert res["Client"] == "alice@" + REALM
    assert res["Etype"] == 18 and res["Kvno"] == 2


@peer("gokrb5", "aes256-sha1", "our AP-REQ reader accepts gokrb5's")
@needs("tktobtain", "riv5aptool")
def test_our_reader_accepts_gokrb5_ap_req(realm, gopeer, service_cache):
    res = json.loads(gopeer("ccache", realm.enc_conf, str(service_cache),
                            "host/svc.peer.test").stdout)
    out = run_ours(realm, "riv5aptool", "rd", realm.service_keytab, realm.service, res["APReq"],
                   cache=service_cache).stdout
    assert out == "client=alice@%s enctype=18 kvno=2\n" % REALM
    # The same AP-REQ a second time is a replay.
    again = run_ours(realm, "riv5aptool", "rd", realm.service_keytab, realm.service,
                     res["APReq"], cache=service_cache, check=False)
    assert again.returncode == 1 and "replay" in again.stderr.lower()
    # A fresh AP-REQ read with a keytab that lacks the service's key is refused.
    fresh = json.loads(gopeer("ccache", realm.enc_conf, str(service_cache),
                              "host/svc.peer.test").stdout)["APReq"]
    wrong = run_ours(realm, "riv5aptool", "rd", realm.alice_keytab, realm.service, fresh,
                     cache=service_cache, check=False)
    assert wrong.returncode == 1 and "reading the AP-REQ" in wrong.stderr


@peer("gokrb5", "aes256-sha1", "service side refuses a wrong keytab")
@needs("tktobtain", "riv5aptool")
def test_gokrb5_refuses_with_the_wrong_keytab(realm, gopeer, service_cache):
    ap_req = run_ours(realm, "riv5aptool", "mk", "FILE:%s" % service_cache, realm.service,
                      cache=service_cache).stdout.strip()
    res = gopeer("accept", realm.alice_keytab, ap_req, check=False)
    assert res.returncode != 0
