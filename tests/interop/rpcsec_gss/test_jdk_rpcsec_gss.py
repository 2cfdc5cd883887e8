"""regsrvd's RPCSEC_GSS against the JDK's GSS-API: context creation and its verifier, data calls
under each service (MIC and wrap placement, reply verifiers), the privacy requirement, the
sequence window, a garbled verifier and DESTROY, on the administration and the incremental-
propagation programs. The JDK asks for replay and sequence detection unless told not to, so
both ways are run, and once without mutual authentication."""

import pytest

from conftest import (ADMIN_CLIENT, ADMIN_SERVICE, IPROP_CLIENT, IPROP_SERVICE, admin_log)

API = "api_version=0x12345704"
TOOWEAK, CREDPROBLEM, CTXPROBLEM = "denied auth_stat=5", "denied auth_stat=13", "denied auth_stat=14"
PRIVS = API + " privs=0x3"


@pytest.mark.parametrize("extra", [(), ("nosequence",), ("nomutual",)],
                         ids=["sequence", "nosequence", "nomutual"])
def test_administration_program(realm, probe, extra):
    checks, out = probe(realm.admin_port, "admin", ADMIN_SERVICE, ADMIN_CLIENT, *extra)
    expected = {
        "window": "128",
        "null": "empty",
        "init": API + " code=0",
        "getprivs": PRIVS,
        "getprivs-integrity": TOOWEAK,
        "getprivs-none": TOOWEAK,
        "seq-first": PRIVS,
        "seq-replay": "no reply",
        "seq-next": "success",
        "seq-resent-record": "no reply",
        "seq-out-of-order": "2 answered",
        "seq-ahead": PRIVS,
        "seq-below-window": "no reply",
        "seq-inside-window": PRIVS,
        "bad-verifier": CTXPROBLEM,
        "after-bad-verifier": PRIVS,
        "destroy": "success",
        "after-destroy": CREDPROBLEM,
    }
    assert checks == expected, out
    log = admin_log(realm)
    assert "WARNING! Forged/garbled request: GET_PRIVS, claimed client = %s, server = %s, " \
           "addr = 127.0.0.1" % (ADMIN_CLIENT, ADMIN_SERVICE) in log
    assert "RPCSEC_GSS call without privacy" in log
    assert "Request: kadm5_get_privs, %s" % ADMIN_CLIENT in log


@pytest.mark.parametrize("extra", [(), ("nosequence",)], ids=["sequence", "nosequence"])
def test_propagation_program(realm, probe, extra):
    checks, out = probe(realm.iprop_port, "iprop", IPROP_SERVICE, IPROP_CLIENT, *extra)
    assert checks == {
        "window": "128",
        "null": "empty",
        "get-updates-from-zero": "status=2",
        "get-updates-privacy": "status=4",
        "get-updates-integrity": "status=4",
        "get-updates-none": TOOWEAK,
    }, out
    log = admin_log(realm)
    for status in ("UPDATE_FULL_RESYNC_NEEDED", "UPDATE_NIL"):
        assert "Request: iprop_get_updates_1, %s; Incoming SerialNo=0; Outgoing SerialNo=N/A, " \
               "success, client=%s, service=%s, addr=127.0.0.1" \
               % (status, IPROP_CLIENT, IPROP_SERVICE) in log
