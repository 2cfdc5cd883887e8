"""The JDK (openjdk-17): Krb5LoginModule with a password, with our keytab and with our cache, and
a service ticket through JGSS initSecContext, against our KDC. The Java program is compiled at
test time into a temporary directory."""

import os

import pytest

from peerlib import (PASSWORDS, REALM, TGS_REASON, as_rep_etypes, gss_ap_req, kdc_serves_tgs,
                     needs, run_ours)

peer = pytest.mark.peer
ETYPES = {"aes256-sha1": 18, "aes128-sha1": 17, "aes256-sha2": 20, "aes128-sha2": 19}
TGT = "krbtgt/%s@%s" % (REALM, REALM)


def tickets(out):
    """[(client, server, session key type, flags)] from the peer's "ticket" lines."""
    rows = []
    for line in out.splitlines():
        if line.startswith("ticket "):
            _, client, server, ktype, flags = line.split()
            rows.append((client, server, int(ktype), int(flags, 16)))
    return rows


@peer("JDK", "{enctype}", "Krb5LoginModule with password ({transport})")
@pytest.mark.parametrize("name,enctype,transport", [
    ("alice", "aes256-sha1", "udp"), ("pre", "aes256-sha1", "tcp"), ("a128", "aes128-sha1", "udp"),
    ("sha2", "aes256-sha2", "udp"), ("sha2b", "aes128-sha2", "tcp")])
def test_login_with_password(realm, javapeer, request, name, enctype, transport):
    conf = realm.enc_conf_tcp if transport == "tcp" else realm.enc_conf
    out = javapeer(conf, "password", name, PASSWORDS[name]).stdout
    rows = tickets(out)
    assert [(c, s) for c, s, _, _ in rows] == [("%s@%s" % (name, REALM), TGT)]
    assert rows[0][2] in ETYPES.values()
    assert rows[0][3] & 0x00400000  # initial
    # The reply the JDK decrypted was sealed in the client's key of the enctype under test.
    assert ETYPES[enctype] in as_rep_etypes(realm, request.node.nodeid)
    with realm.relay.lock:
        transports = {t for n, t, _ in realm.relay.replies if n == request.node.nodeid}
    assert transports == {transport}


@peer("JDK", "aes256-sha1", "Krb5LoginModule wrong password refused")
def test_login_with_wrong_password(realm, javapeer):
    res = javapeer(realm.enc_conf, "password", "pre", "not-the-password", check=False)
    assert res.returncode != 0
    assert "LoginException" in res.stderr or "Pre-authentication" in res.stderr


@peer("JDK", "{enctype}", "Krb5LoginModule with our keytab (useKeyTab)")
@pytest.mark.parametrize("name,enctype", [("alice", "aes256-sha1"), ("sha2", "aes256-sha2")])
def test_login_with_our_keytab(realm, javapeer, request, name, enctype):
    keytab = realm.alice_keytab if name == "alice" else realm.sha2_keytab
    rows = tickets(javapeer(realm.enc_conf, "keytab", name, keytab).stdout)
    assert [(c, s) for c, s, _, _ in rows] == [("%s@%s" % (name, REALM), TGT)]
    assert ETYPES[enctype] in as_rep_etypes(realm, request.node.nodeid)


@peer("JDK", "aes256-sha1", "Krb5LoginModule with our cache (useTicketCache)")
@needs("tktobtain")
def test_login_with_our_cache(realm, javapeer, tmp_path):
    cache = tmp_path / "cc"
    run_ours(realm, "tktobtain", "-f", "alice", cache=cache, input=PASSWORDS["alice"] + "\n")
    rows = tickets(javapeer(realm.enc_conf, "ccache", "alice", str(cache)).stdout)
    assert [(c, s) for c, s, _, _ in rows] == [("alice@" + REALM, TGT)]
    assert rows[0][2] == 18
    assert rows[0][3] & 0x40000000  # forwardable, as tktobtain asked


@peer("JDK", "aes256-sha1", "JGSS initSecContext for our service")
@needs("riv5aptool")
def test_gss_initiation_for_our_service(realm, javapeer, tmp_path):
    if not kdc_serves_tgs():
        pytest.skip(TGS_REASON)
    out = javapeer(realm.enc_conf, "password", "alice", PASSWORDS["alice"], realm.service).stdout
    token = [l.split()[1] for l in out.splitlines() if l.startswith("token ")]
    assert len(token) == 1
    ap_req = gss_ap_req(bytes.fromhex(token[0]))
    # Our library's AP-REQ reader takes the AP-REQ inside the JDK's token.
    res = run_ours(realm, "riv5aptool", "rd", realm.service_keytab, realm.service, ap_req.hex(),
                   cache=tmp_path / "unused")
    assert res.stdout == "client=alice@%s enctype=18 kvno=2\n" % REALM


@peer("JDK", "rc4", "Krb5LoginModule with password")
def test_login_with_rc4(realm, javapeer, request):
    # RC4 is among the JDK's weak enctypes: its configuration must allow weak crypto.
    rows = tickets(javapeer(realm.rc4_conf, "password", "rc4u", PASSWORDS["rc4u"]).stdout)
    assert [(c, s, k) for c, s, k, _ in rows] == [("rc4u@" + REALM, TGT, 23)]
    assert 23 in as_rep_etypes(realm, request.node.nodeid)


def forwardable_conf(realm):
    """The peers' configuration asking for forwardable tickets (S4U2Self needs a forwardable
    TGT on the JDK's side)."""
    path = os.path.join(realm.dir, "peer-enc-fwd.conf")
    with open(realm.enc_conf) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("[libdefaults]\n", "[libdefaults]\n    forwardable = true\n", 1))
    return path


@peer("JDK", "aes256-sha1", "ExtendedGSSCredential.impersonate and a context to a delegation target")
@needs("riv5aptool")
def test_impersonation_through_constrained_delegation(realm, javapeer, tmp_path):
    proxy = "host/proxy.peer.test"
    keytab = os.path.join(realm.dir, "proxy.keytab")
    if not os.path.exists(keytab):
        realm.addprinc(proxy, options="+ok_to_auth_as_delegate")
        realm.admin("setstr %s allowed_to_delegate_to %s" % (proxy, realm.service))
        realm.ktadd(proxy, keytab)
    out = javapeer(forwardable_conf(realm), proxy, keytab, "alice@" + REALM, realm.service,
                   program="ImpersonatePeer").stdout
    assert "impersonated alice@%s" % REALM in out.splitlines()
    token = [l.split()[1] for l in out.splitlines() if l.startswith("token ")]
    assert len(token) == 1
    # The target accepts a ticket in alice's name, made for it by constrained delegation.
    ap_req = gss_ap_req(bytes.fromhex(token[0]))
    res = run_ours(realm, "riv5aptool", "rd", realm.service_keytab, realm.service, ap_req.hex(),
                   cache=tmp_path / "unused")
    assert res.stdout.startswith("client=alice@%s " % REALM), res.stdout


@peer("JDK", "aes256-sha1", "impersonate towards a service outside the delegation list refused")
def test_impersonation_outside_the_list_refused(realm, javapeer):
    proxy = "host/proxy2.peer.test"
    keytab = os.path.join(realm.dir, "proxy2.keytab")
    if not os.path.exists(keytab):
        realm.addprinc(proxy, options="+ok_to_auth_as_delegate")
        realm.ktadd(proxy, keytab)
    res = javapeer(forwardable_conf(realm), proxy, keytab, "alice@" + REALM, realm.service,
                   program="ImpersonatePeer", check=False)
    assert res.returncode != 0
    assert "impersonated alice@%s" % REALM in res.stdout
    # The module's refusal of a service without delegation rights, with the KDC's status.
    assert "(13) - NOT_ALLOWED_TO_DELEGATE" in res.stderr
