"""Dispatch: the lookaside cache, RESPONSE_TOO_BIG over UDP, message types."""
import socket

from conftest import LIBDEFAULTS, Kdc, needs_kdc
import kdcclient as c

pytestmark = needs_kdc

REALM = "TEST.REALM"


def test_retransmission_is_answered_from_cache(kdc):
    req = c.as_req(["user"], REALM)
    first = c.send_udp(kdc.port, req)
    second = c.send_udp(kdc.port, req)
    assert first == second
    c.wait_for_log(kdc.log, "DISPATCH: repeated (retransmitted?) request from 127.0.0.1, "
                            "resending previous response")
    issued = [l for l in c.log_lines(kdc.log) if "AS_REQ" in l]
    assert len(issued) == 1, issued


def test_response_too_big_then_tcp(kdc_realm):
    kdc_realm.write_config(libdefaults_extra=LIBDEFAULTS, kdc_extra="    kdc_max_dgram_reply_size = 200\n")
    k = Kdc(kdc_realm)
    k.start()
    req = c.as_req(["user"], REALM)
    r = c.Reply(c.send_udp(k.port, req))
    assert r.code == 52
    assert [str(x) for x in r.error["sname"]["name-string"]] == ["krbtgt", REALM]
    full = c.Reply(c.send_tcp(k.port, req))
    assert full.error is None
    assert len(full.data) > 200
    # The TCP answer came from the cache: one AS line only.
    assert len([l for l in c.log_lines(k.log) if "AS_REQ" in l]) == 1


def test_tcp_reply_is_not_limited(kdc):
    r = c.Reply(c.send_tcp(kdc.port, c.as_req(["user"], REALM)))
    assert r.error is None


def no_answer(port, data):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1.0)
        s.sendto(data, ("127.0.0.1", port))
        try:
            s.recv(70000)
        except socket.timeout:
            return True
    return False


def test_unknown_and_undecodable_messages_get_no_answer(kdc):
    assert no_answer(kdc.port, b"\x30\x03\x02\x01\x05")
    assert no_answer(kdc.port, b"\x6a\x03\x02\x01\x05")
    assert no_answer(kdc.port, b"\x4a")
    # The KDC is still serving.
    assert c.Reply(c.send_udp(kdc.port, c.as_req(["user"], REALM))).error is None


def test_primitive_form_of_the_tag_is_as_req(kdc):
    req = bytearray(c.as_req(["user"], REALM))
    assert req[0] == 0x6A
    # A datagram whose first byte is 0x4A is dispatched as AS-REQ and fails in the AS decoder
    # (a primitive application element), which the log tells from a type nothing serves.
    req[0] = 0x4A
    assert no_answer(kdc.port, bytes(req))
    c.wait_for_log(kdc.log, "ASN.1 encoding is malformed while dispatching (udp)")
    req[0] = 0x4B
    assert no_answer(kdc.port, bytes(req))
    c.wait_for_log(kdc.log, "Invalid message type while dispatching (udp)")
    assert sum("ASN.1 encoding is malformed while dispatching" in l
               for l in c.log_lines(kdc.log)) == 1


def test_udp_limit_is_inclusive(kdc_realm):
    req = c.as_req(["user"], REALM, nonce=77, till=2000000000)
    kdc_realm.write_config(libdefaults_extra=LIBDEFAULTS)
    k = Kdc(kdc_realm)
    k.start()
    size = len(c.send_udp(k.port, req))
    kdc_realm.stop()
    for limit, want in ((size, 0), (size - 1, 52)):
        kdc_realm.write_config(libdefaults_extra=LIBDEFAULTS,
                               kdc_extra="    kdc_max_dgram_reply_size = %d\n" % limit)
        k = Kdc(kdc_realm)
        k.start()
        r = c.Reply(c.send_udp(k.port, req))
        assert r.code == want, (limit, size)
        if want == 0:
            assert len(r.data) == size
        kdc_realm.stop()


def test_tcp_request_too_long(kdc):
    import struct
    with socket.create_connection(("127.0.0.1", kdc.port), timeout=10) as s:
        s.sendall(struct.pack("!I", 0x7FFFFFFF))
        hdr = s.recv(4)
        n = struct.unpack("!I", hdr)[0]
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                break
            data += chunk
    r = c.Reply(data)
    assert r.code == 61
    assert [str(x) for x in r.error["sname"]["name-string"]] == ["krbtgt", REALM]


def test_request_checks_are_the_kdcs(kdc):
    """The codec takes an AS-tagged request whatever its msg-type and without sname: the KDC's
    own checks answer, and its log names them."""
    r = c.Reply(c.send_udp(kdc.port, c.as_req(["user"], REALM, msg_type=12)))
    assert r.code == 60
    c.wait_for_log(kdc.log, "msg_type mismatch: <unknown client> for <unknown server>")
    r = c.Reply(c.send_udp(kdc.port, c.as_req(["user"], REALM, server=())))
    assert r.code == 7
    c.wait_for_log(kdc.log, "NULL_SERVER: user@TEST.REALM for <unknown server>")
