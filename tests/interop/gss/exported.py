"""Exported context tokens of our library for a known key (the format gss_import_sec_context
reads), so per-message tokens can be compared with peers that take a key and a sequence
number."""

import struct


def _name(text):
    b = text.encode()
    return struct.pack(">I", len(b)) + b


def exported_context(key, enctype, initiator, send_seq=0, recv_seq=0, acceptor_subkey=False,
                     flags=0x3E, endtime=0xFFFFFFF0, names=("alice@GSS.TEST",
                                                             "gss/svc.gss.test@GSS.TEST")):
    """The token, hex-encoded: version 1, Kerberos mechanism, the given role and key."""
    t = b"RV5X" + bytes([1, 0 if initiator else 1, 0, 1 if acceptor_subkey else 0])
    t += struct.pack(">IIQQQiI", flags, endtime, send_seq, recv_seq, 0, enctype, len(key))
    t += key + _name(names[0]) + _name(names[1])
    return t.hex()


def reframe(token):
    """A framed token whose outer length covers only its header (the form used where the data
    travels apart, as impacket writes it) with the length covering the whole token."""
    assert token[0] == 0x60
    n = token[1]
    if n & 0x80:
        k = n & 0x7F
        hdr = 2 + k
    else:
        hdr = 2
    body = token[hdr:]
    ln = len(body)
    if ln < 0x80:
        enc = bytes([ln])
    elif ln < 0x100:
        enc = bytes([0x81, ln])
    else:
        enc = bytes([0x82, ln >> 8, ln & 0xFF])
    return b"\x60" + enc + body
