"""Reading the length-prefixed frames of a stream socket (a 4-byte big-endian length, then the
bytes), as the KDC's TCP transport and the GSS-API samples send them."""

import struct


def read_exact(sock, n):
    """Exactly n bytes from sock; EOFError when the peer closes first."""
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_frame(sock):
    """The bytes of the next frame (without its length)."""
    return read_exact(sock, struct.unpack(">I", read_exact(sock, 4))[0])
