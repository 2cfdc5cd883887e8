"""gokrb5 (Go): its initial context tokens (the KRB5Token around an AP-REQ for a ticket from our
KDC, and its SPNEGO NegTokenInit) accepted by our acceptor; its RFC 4121 MIC and integrity-only
Wrap tokens for a known key verified by us, and ours verified by its token types."""

import socket
import struct

import pytest

from harness.streams import read_frame
from conftest import ALICE_PW, REALM, SERVICE, finish, port, wait_listening
from exported import exported_context

KEYS = [(17, 16), (18, 32), (19, 16), (20, 32)]


@pytest.mark.parametrize("mech", ["kerberos", "spnego"])
def test_gokrb5_initial_token_accepted(realm, ours, gopeer, mech):
    spn = SERVICE.split("@")[0]
    tok = gopeer("token", realm.confs[None], "alice", REALM, ALICE_PW, spn, mech).stdout.strip()
    out = ours("aes256").run("accept-token", tok).stdout
    assert "client=alice@GSS.TEST" in out
    assert "mech={ 1 2 840 113554 1 2 2 }" in out
    reply = out.split("output=")[1].strip()
    if mech == "spnego":
        # NegTokenResp accept-completed with the Kerberos OID as the supported mechanism.
        assert reply.startswith("a1")
        assert "a0030a0100" in reply
        assert "2a864886f712010202" in reply


def key_bytes(n):
    return bytes((i * 13 + 1) & 0xFF for i in range(n))


@pytest.mark.parametrize("enctype,keylen", KEYS)
@pytest.mark.parametrize("seq", [0, 1, 1 << 40])
def test_gokrb5_tokens_verified_by_us(realm, ours, gopeer, enctype, keylen, seq):
    key = key_bytes(keylen)
    o = ours("aes256")
    ctx = exported_context(key, enctype, initiator=False, recv_seq=seq)
    for kind in ("mic", "wrap"):
        tok = gopeer(kind, str(enctype), key.hex(), str(seq), "0", "gokrb5 says hi").stdout.strip()
        if kind == "mic":
            out = o.run("tokens", ctx, "verify", "gokrb5 says hi", tok).stdout
            assert out.startswith("verified")
        else:
            out = o.run("tokens", ctx, "unwrap", tok).stdout
            assert out == "conf=0 msg=gokrb5 says hi\n"


@pytest.mark.parametrize("enctype,keylen", KEYS)
@pytest.mark.parametrize("initiator", [True, False])
def test_our_tokens_verified_by_gokrb5(realm, ours, gopeer, enctype, keylen, initiator):
    key = key_bytes(keylen)
    o = ours("aes256")
    ctx = exported_context(key, enctype, initiator=initiator, send_seq=77)
    from_acceptor = "0" if initiator else "1"
    mic = o.run("tokens", ctx, "mic", "riv5 says hi").stdout.strip()
    gopeer("verify-mic", str(enctype), key.hex(), "riv5 says hi", mic, from_acceptor)
    wrap = o.run("tokens", ctx, "wrap", "0", "riv5 says hi").stdout.strip()
    gopeer("verify-wrap", str(enctype), key.hex(), "riv5 says hi", wrap, from_acceptor)
    # A flipped octet in the checksum is refused by the peer.
    bad = bytearray.fromhex(mic)
    bad[-1] ^= 1
    res = gopeer("verify-mic", str(enctype), key.hex(), "riv5 says hi", bad.hex(), from_acceptor,
                 check=False)
    assert res.returncode != 0


@pytest.mark.parametrize("mutual", [True, False])
def test_gokrb5_decodes_our_negotiation_tokens(realm, ours, gopeer, mutual):
    """Our initiator's framed NegTokenInit and our acceptor's NegTokenResp, relayed between the
    two by the test, decoded by gokrb5's SPNEGO types."""
    o = ours("aes256")
    o.obtain_tickets()
    ap, ip = port(), port()
    acceptor = o.start("accept", str(ap))
    wait_listening(acceptor)
    with socket.socket() as ls:
        # The harness's ports may still hold connections of an earlier user in TIME_WAIT.
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", ip))
        ls.listen(1)
        initiator = o.start("init", str(ip), SERVICE, "spnego", *(["mutual"] if mutual else []))
        conn, _ = ls.accept()
        with conn, socket.create_connection(("127.0.0.1", ap)) as up:
            init = read_frame(conn)
            up.sendall(struct.pack(">I", len(init)) + init)
            resp = read_frame(up)
            conn.sendall(struct.pack(">I", len(resp)) + resp)
            out = gopeer("decode-neg", init.hex()).stdout
            assert out.startswith("init mechs=1.2.840.113554.1.2.2 token=")
            assert int(out.split("token=")[1]) > 100
            out = gopeer("decode-neg", resp.hex()).stdout
            assert out.startswith("resp state=0 mech=1.2.840.113554.1.2.2")
            assert ("token=0" in out) != mutual
            # The rest of the exchange passes through unchanged.
            conn.settimeout(30)
            up.settimeout(30)
            for _ in range(3):
                for src, dst in ((conn, up), (conn, up), (conn, up), (conn, up)):
                    t = read_frame(src)
                    dst.sendall(struct.pack(">I", len(t)) + t)
                for src, dst in ((up, conn), (up, conn), (up, conn), (up, conn)):
                    t = read_frame(src)
                    dst.sendall(struct.pack(">I", len(t)) + t)
    assert "messages=ok" in finish(initiator, peer=acceptor)
    assert "messages=ok" in finish(acceptor)
