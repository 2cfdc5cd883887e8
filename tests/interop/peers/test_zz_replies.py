"""Every reply our KDC sent to the peers in this run (kept by the relay), decoded by an
independent ASN.1 schema. pyasn1-modules (0.2.8 in Debian) has no RFC 4120 module, so the schema
is impacket's pyasn1 rendering of RFC 4120 (impacket.krb5.asn1). Each reply must decode as the
message its tag announces, carry that message's pvno and msg-type, and re-encode to the same
DER bytes. This file runs last (files are collected in name order)."""

import pytest

from peerlib import MATRIX

SCHEMA = "impacket.krb5.asn1 (pyasn1 RFC 4120 schema)"
KINDS = {0x6B: ("AS-REP", 11), 0x6D: ("TGS-REP", 13), 0x7E: ("KRB-ERROR", 30)}


def test_every_kdc_reply_decodes(realm):
    from impacket.krb5.asn1 import AS_REP, KRB_ERROR, TGS_REP
    from pyasn1.codec.der import decoder, encoder
    specs = {"AS-REP": AS_REP, "TGS-REP": TGS_REP, "KRB-ERROR": KRB_ERROR}
    with realm.relay.lock:
        replies = list(realm.relay.replies)
    if not replies:
        pytest.skip("no peer test sent anything to the KDC in this run")
    counts = {k: 0 for k, _ in KINDS.values()}
    errors = set()
    status = "FAIL"
    try:
        for test, transport, reply in replies:
            assert reply[0] in KINDS, (test, reply[:8].hex())
            kind, msg_type = KINDS[reply[0]]
            rep, rest = decoder.decode(reply, asn1Spec=specs[kind]())
            assert rest == b"", (test, kind)
            assert int(rep["pvno"]) == 5 and int(rep["msg-type"]) == msg_type, (test, kind)
            assert encoder.encode(rep) == reply, (test, kind, "re-encodes differently")
            if kind == "KRB-ERROR":
                errors.add(int(rep["error-code"]))
            counts[kind] += 1
        status = "pass"
    finally:
        for kind, n in counts.items():
            detail = " (%d replies)" % n
            if kind == "KRB-ERROR" and errors:
                detail = " (%d replies, error codes %s)" % (n, ",".join(map(str, sorted(errors))))
            MATRIX[(SCHEMA, "-", "decode %s" % kind)] = (status + detail) if n or status != \
                "pass" else "none sent in this run"
    assert counts["AS-REP"] > 0 and counts["KRB-ERROR"] > 0
