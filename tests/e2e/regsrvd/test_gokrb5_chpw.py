"""gokrb5 as an independent set-password client: its RFC 3244 request changes a password through
regsrvd over UDP and TCP, the new password then gets tickets, and the same request bytes sent a
second time are refused by the replay cache."""

import socket

import pytest

from conftest import needs_regsrvd

pytestmark = needs_regsrvd


def tktobtain_ok(realm, principal, password):
    res = realm.run("tktobtain", "-c", "MEMORY:go", principal, input=password + "\n", check=False)
    return res.returncode == 0


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_gokrb5_sets_a_password(arealm, chpw_gopeer, transport):
    name = "go" + transport
    arealm.admin("addprinc -pw Go-old-pw-1 %s" % name)
    lines = chpw_gopeer(arealm, name, "Go-old-pw-1", "Go-new-pw-2", transport)
    assert lines == ["result 0 "]
    assert tktobtain_ok(arealm, name, "Go-new-pw-2")
    assert not tktobtain_ok(arealm, name, "Go-old-pw-1")
    assert "setpw request from 127.0.0.1 by %s@TEST.REALM for %s@TEST.REALM: success" % (
        name, name) in arealm.admin_log()


def test_replayed_request_is_refused(arealm, chpw_gopeer):
    arealm.admin("addprinc -pw Go-old-pw-1 goreplay")
    lines = chpw_gopeer(arealm, "goreplay", "Go-old-pw-1", "Go-new-pw-2", replay=True)
    assert lines[0] == "result 0 "
    # The second copy fails in the AP-REQ check: a KRB-ERROR (34, a replay) with result 3.
    assert lines[1:] == ["result 3 Failed reading application request", "krb-error 34"]
    assert tktobtain_ok(arealm, "goreplay", "Go-new-pw-2")
    assert arealm.admin_log().count("for goreplay@TEST.REALM: success") == 1


def test_policy_refusal_reaches_gokrb5(arealm, chpw_gopeer):
    arealm.admin("addpol -minlength 14 golong")
    arealm.admin("addprinc -pw Go-long-enough-1 -policy golong gopolicy")
    lines = chpw_gopeer(arealm, "gopolicy", "Go-long-enough-1", "short-1")
    assert lines[0].startswith("result 4 ") and "too short" in lines[0].lower()
    assert tktobtain_ok(arealm, "gopolicy", "Go-long-enough-1")


@pytest.mark.skipif(not socket.has_ipv6, reason="no IPv6")
def test_ipv6_peer_is_logged_numerically(arealm, chpw_gopeer):
    arealm.admin("addprinc -pw Go-old-pw-1 gosix")
    assert chpw_gopeer(arealm, "gosix", "Go-old-pw-1", "Go-new-pw-2", host="[::1]") == ["result 0 "]
    assert "setpw request from ::1 by gosix@TEST.REALM for gosix@TEST.REALM: success" \
        in arealm.admin_log()


def test_password_with_a_nul_byte_is_a_soft_error(arealm, chpw_gopeer):
    arealm.admin("addprinc -pw Go-old-pw-1 gonul")
    lines = chpw_gopeer(arealm, "gonul", "Go-old-pw-1", "Go-new<NUL>pw-2")
    assert lines == ["result 4 The new password must not contain a NUL character"]
    assert tktobtain_ok(arealm, "gonul", "Go-old-pw-1")
