"""An asynchronous pre-authentication module (a test module loaded as "pkinit"): requests that
wait on the event loop, retransmissions while they wait, and the module's place in the hints."""
import os
import socket
import time

import pytest

from conftest import LIBDEFAULTS, Kdc, needs_kdc
from harness.realm import BUILD_DIR
import kdcclient as c

PLUGINS = os.path.join(BUILD_DIR, "lib", "kdc-test-plugins")

pytestmark = [needs_kdc, pytest.mark.skipif(
    not os.path.exists(os.path.join(PLUGINS, "preauth", "pkinit.so")),
    reason="the test pre-authentication module is not built")]

REALM = "TEST.REALM"


@pytest.fixture
def slow_kdc(kdc_realm):
    kdc_realm.write_config(libdefaults_extra=LIBDEFAULTS + "    plugin_base_dir = %s\n" % PLUGINS)
    k = Kdc(kdc_realm)
    k.start()
    return k


def test_module_row_in_hint_list(slow_kdc):
    r = c.Reply(c.send_udp(slow_kdc.port, c.as_req(["puser"], REALM)))
    assert r.code == 25
    assert [t for t, _ in r.method_data()] == [136, 19, 150, 2, 133]


def test_retransmission_while_waiting_is_dropped(slow_kdc):
    req = c.as_req(["puser"], REALM, padata=[(150, b"ok")])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(10)
        s.sendto(req, ("127.0.0.1", slow_kdc.port))
        time.sleep(0.3)
        s.sendto(req, ("127.0.0.1", slow_kdc.port))
        first = s.recv(70000)
        # Only one answer comes: the retransmission was dropped.
        s.settimeout(2.5)
        with pytest.raises(socket.timeout):
            s.recv(70000)
        s.settimeout(10)
        s.sendto(req, ("127.0.0.1", slow_kdc.port))
        again = s.recv(70000)
    r = c.Reply(first)
    assert r.error is None, r.etext
    assert again == first
    c.wait_for_log(slow_kdc.log, "DISPATCH: repeated (retransmitted?) request from 127.0.0.1 "
                                 "during request processing, dropping repeated request")
    c.wait_for_log(slow_kdc.log, "DISPATCH: repeated (retransmitted?) request from 127.0.0.1, "
                                 "resending previous response")
    assert len([l for l in c.log_lines(slow_kdc.log) if "AS_REQ" in l]) == 1


def test_other_requests_are_served_while_one_waits(slow_kdc):
    slow = c.as_req(["puser"], REALM, padata=[(150, b"ok")])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(slow, ("127.0.0.1", slow_kdc.port))
        quick = c.Reply(c.send_udp(slow_kdc.port, c.as_req(["user"], REALM)))
        assert quick.error is None
        # The quick answer came while the slow request still waits on its module (three
        # seconds): no answer to it has arrived yet.
        s.setblocking(False)
        with pytest.raises(BlockingIOError):
            s.recv(70000)
        s.settimeout(10)
        assert c.Reply(s.recv(70000)).error is None


def test_module_refusal_gives_hints(slow_kdc):
    r = c.Reply(c.send_udp(slow_kdc.port,
                           c.as_req(["puser"], REALM, padata=[(150, b"no")])))
    assert r.code == 24
    assert r.etext == "PREAUTH_FAILED"
    assert [t for t, _ in r.method_data()] == [136, 19, 150, 2, 133]
    c.wait_for_log(slow_kdc.log, "preauth (slow) verify failure:")


def test_hints_replace_the_mechanism_e_data(slow_kdc):
    r = c.Reply(c.send_udp(slow_kdc.port,
                           c.as_req(["puser"], REALM, padata=[(150, b"edata")])))
    assert r.code == 24
    assert [t for t, _ in r.method_data()] == [136, 19, 150, 2, 133]
