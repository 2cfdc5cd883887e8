#!/usr/bin/env python3
"""Writes the dispatch target's seeds of valid requests, one per enctype of the stub database's
keys: AS requests for user (no pre-authentication) and puser (encrypted timestamp), and TGS
requests carrying a TGT sealed with krbtgt's key and an authenticator with the request-body
checksum. Every time in them is the fuzz build's fixed clock, so the KDC finds them fresh.
The first byte of each seed chooses the transport (0 UDP, 1 TCP), as the target reads it.

    python3 fuzz/kdc/make_seeds.py fuzz/kdc/corpus

Built with impacket's RFC 4120 types and crypto (a test peer, not part of the suite)."""
import datetime
import os
import sys

from impacket.krb5 import constants
from impacket.krb5.asn1 import (AP_REQ, AS_REQ, Authenticator, EncryptedData, EncTicketPart,
                                PA_ENC_TS_ENC, TGS_REQ, Ticket, seq_set, seq_set_iter)
from impacket.krb5.crypto import Key, _checksum_table, _enctype_table
from impacket.krb5.types import KerberosTime, Principal
from pyasn1.codec.der import encoder
from pyasn1.type.univ import noValue

REALM = "FUZZ.REALM"
FIXED_TIME = 1767225600  # the fuzz build's clock: 2026-01-01 00:00:00 UTC (fuzz_dispatch.cc)
# The stub database's keys: every principal holds key i of enctype i, all bytes 0x40 + i.
KEYS = {18: Key(18, bytes([0x40]) * 32), 23: Key(23, bytes([0x41]) * 16)}
CKSUM = {18: 16, 23: -138}
NAMES = {18: "aes256", 23: "rc4"}


def when(offset=0):
    return datetime.datetime.fromtimestamp(FIXED_TIME + offset, datetime.timezone.utc)


def body_of(req, sname, etype, cname=None):
    body = seq_set(req, "req-body")
    body["kdc-options"] = constants.encodeFlags([constants.KDCOptions.forwardable.value,
                                                 constants.KDCOptions.renewable.value])
    if cname is not None:
        seq_set(body, "cname", Principal(cname, type=1).components_to_asn1)
    body["realm"] = REALM
    seq_set(body, "sname", Principal(sname, type=2).components_to_asn1)
    body["till"] = KerberosTime.to_asn1(when(36000))
    body["rtime"] = KerberosTime.to_asn1(when(86400))
    body["nonce"] = 0x1234567 + etype
    seq_set_iter(body, "etype", (etype,))
    return body


def as_req(name, etype, encts):
    req = AS_REQ()
    req["pvno"] = 5
    req["msg-type"] = 10
    if encts:
        ts = PA_ENC_TS_ENC()
        ts["patimestamp"] = KerberosTime.to_asn1(when())
        ts["pausec"] = 0
        cipher = _enctype_table[etype]
        enc = cipher.encrypt(KEYS[etype], 1, encoder.encode(ts), None)
        ed = EncryptedData()
        ed["etype"] = etype
        ed["cipher"] = enc
        req["padata"] = noValue
        req["padata"][0] = noValue
        req["padata"][0]["padata-type"] = 2
        req["padata"][0]["padata-value"] = encoder.encode(ed)
    body_of(req, "krbtgt/" + REALM, etype, cname=name)
    return encoder.encode(req)


def tgt(etype):
    """A TGT for user@FUZZ.REALM sealed with krbtgt's key of etype; its session key."""
    session = Key(etype, bytes([0x55]) * len(KEYS[etype].contents))
    part = EncTicketPart()
    part["flags"] = constants.encodeFlags([constants.TicketFlags.forwardable.value,
                                           constants.TicketFlags.renewable.value,
                                           constants.TicketFlags.initial.value])
    part["key"] = noValue
    part["key"]["keytype"] = etype
    part["key"]["keyvalue"] = session.contents
    part["crealm"] = REALM
    seq_set(part, "cname", Principal("user", type=1).components_to_asn1)
    part["transited"] = noValue
    part["transited"]["tr-type"] = 1
    part["transited"]["contents"] = b""
    part["authtime"] = KerberosTime.to_asn1(when(-60))
    part["starttime"] = KerberosTime.to_asn1(when(-60))
    part["endtime"] = KerberosTime.to_asn1(when(36000))
    part["renew-till"] = KerberosTime.to_asn1(when(86400))
    ticket = Ticket()
    ticket["tkt-vno"] = 5
    ticket["realm"] = REALM
    seq_set(ticket, "sname", Principal("krbtgt/" + REALM, type=2).components_to_asn1)
    ticket["enc-part"] = noValue
    ticket["enc-part"]["etype"] = etype
    ticket["enc-part"]["kvno"] = 1
    ticket["enc-part"]["cipher"] = _enctype_table[etype].encrypt(KEYS[etype], 2,
                                                                  encoder.encode(part), None)
    return ticket, session


def copy_into(component, value):
    for name in ("tkt-vno", "realm", "sname", "enc-part"):
        component[name] = value[name]
    return component


def tgs_req(sname, etype):
    ticket, session = tgt(etype)
    req = TGS_REQ()
    req["pvno"] = 5
    req["msg-type"] = 12
    body = body_of(req, sname, etype)
    der = encoder.encode(body)
    n = der[1]
    der = der[2 + ((n & 0x7F) if n & 0x80 else 0):]  # the body without its context tag
    auth = Authenticator()
    auth["authenticator-vno"] = 5
    auth["crealm"] = REALM
    seq_set(auth, "cname", Principal("user", type=1).components_to_asn1)
    auth["cksum"] = noValue
    auth["cksum"]["cksumtype"] = CKSUM[etype]
    auth["cksum"]["checksum"] = _checksum_table[CKSUM[etype]].checksum(session, 6, der)
    auth["cusec"] = 0
    auth["ctime"] = KerberosTime.to_asn1(when())
    ap = AP_REQ()
    ap["pvno"] = 5
    ap["msg-type"] = 14
    ap["ap-options"] = constants.encodeFlags([])
    seq_set(ap, "ticket", lambda component: copy_into(component, ticket))
    ap["authenticator"] = noValue
    ap["authenticator"]["etype"] = etype
    ap["authenticator"]["cipher"] = _enctype_table[etype].encrypt(session, 7,
                                                                  encoder.encode(auth), None)
    req["padata"] = noValue
    req["padata"][0] = noValue
    req["padata"][0]["padata-type"] = 1
    req["padata"][0]["padata-value"] = encoder.encode(ap)
    return encoder.encode(req)


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {}
    for etype, name in NAMES.items():
        seeds["valid_as_user_%s" % name] = as_req("user", etype, False)
        seeds["valid_as_puser_encts_%s" % name] = as_req("puser", etype, True)
        seeds["valid_tgs_krbtgt_%s" % name] = tgs_req("krbtgt/" + REALM, etype)
        seeds["valid_tgs_user_%s" % name] = tgs_req("user", etype)
    for name, der in seeds.items():
        for transport, suffix in ((0, "udp"), (1, "tcp")):
            with open(os.path.join(out, "%s_%s" % (name, suffix)), "wb") as f:
                f.write(bytes([transport]) + der)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus"))
