"""impacket's GSS-API module (impacket.krb5.gssapi) wraps messages for a known session key and
sequence number; our library, given the same key through an exported context, unwraps them.

impacket writes the token the way DCE/RPC carries it: for AES the data is rotated by RRC + EC
and for RC4 the outer framing counts only the header. The test turns both into the standard
form (rotation undone and RRC 0; framing length over the whole token) before handing them to
us, which is how such a token arrives outside DCE/RPC."""

import pytest

from exported import exported_context, reframe

impacket = pytest.importorskip("impacket.krb5.gssapi")
from impacket.krb5 import crypto  # noqa: E402

CASES = [("aes256", 18, 32, "GSSAPI_AES256"), ("aes128", 17, 16, "GSSAPI_AES128"),
         ("rc4", 23, 16, "GSSAPI_RC4")]


def standard_cfx(token):
    """An RFC 4121 Wrap token rotated DCE-style (by RRC + EC) as one rotated by RRC = 0."""
    h, d = token[:16], token[16:]
    ec, rrc = int.from_bytes(h[4:6], "big"), int.from_bytes(h[6:8], "big")
    r = (rrc + ec) % len(d)
    return h[:6] + b"\0\0" + h[8:] + d[r:] + d[:r]


@pytest.mark.parametrize("name,enctype,keylen,cls", CASES)
@pytest.mark.parametrize("seq", [0, 5, 0x12345678])
@pytest.mark.parametrize("message", [b"hello from impacket", b"x" * 100, b"1234567"])
def test_impacket_wrap_unwrapped_by_us(realm, ours, name, enctype, keylen, cls, seq, message):
    key = bytes((i * 7 + 3) & 0xFF for i in range(keylen))
    gss = getattr(impacket, cls)()
    cipher, signature = gss.GSS_Wrap(crypto.Key(enctype, key), message, seq, "init", True)
    token = signature + cipher
    token = reframe(token) if enctype == 23 else standard_cfx(token)
    # impacket sets the AcceptorSubkey flag on its RFC 4121 tokens; our acceptor context holds
    # the key as the acceptor's subkey to match.
    ctx = exported_context(key, enctype, initiator=False, recv_seq=seq,
                           acceptor_subkey=enctype != 23)
    out = ours("aes256").run("tokens", ctx, "unwrap", token.hex()).stdout
    assert out == "conf=1 msg=%s\n" % message.decode()


@pytest.mark.parametrize("name,enctype,keylen,cls", CASES)
def test_impacket_token_with_another_key_refused(realm, ours, name, enctype, keylen, cls):
    key = bytes(range(keylen))
    gss = getattr(impacket, cls)()
    cipher, signature = gss.GSS_Wrap(crypto.Key(enctype, key), b"tampered", 1, "init", True)
    token = signature + cipher
    token = reframe(token) if enctype == 23 else standard_cfx(token)
    other = bytes(reversed(key))
    ctx = exported_context(other, enctype, initiator=False, recv_seq=1,
                           acceptor_subkey=enctype != 23)
    res = ours("aes256").run("tokens", ctx, "unwrap", token.hex(), check=False)
    assert res.returncode != 0
    assert "invalid message integrity check" in res.stderr or "wrong direction" in res.stderr


@pytest.mark.parametrize("seq", [0, 9, 70000])
@pytest.mark.parametrize("initiator", [True, False])
def test_rc4_mic_equal_to_impacket(realm, ours, seq, initiator):
    """RC4 MIC tokens carry no confounder, so ours must equal impacket's octet for octet. Its
    GSS_GetMIC is written for DCE/RPC and departs from the standard form for messages longer
    than one eight-octet block; for an eight-octet message the two coincide."""
    key = bytes((i * 11 + 5) & 0xFF for i in range(16))
    msg = b"8 octets"
    theirs = impacket.GSSAPI_RC4().GSS_GetMIC(crypto.Key(23, key), msg, seq,
                                               "init" if initiator else "accept")
    ctx = exported_context(key, 23, initiator=initiator, send_seq=seq)
    mine = ours("aes256").run("tokens", ctx, "mic", msg.decode()).stdout.strip()
    assert mine == bytes(theirs).hex()
