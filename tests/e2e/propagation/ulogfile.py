"""Builds update-log files byte by byte (host byte order), for mirrorlog's tests."""

import struct

HDR_MAGIC = 0x06662323
ENTRY_MAGIC = 0x06661212
BLOCK = 2048


def xstr(b):
    if isinstance(b, str):
        b = b.encode()
    pad = (4 - len(b) % 4) % 4
    return struct.pack(">I", len(b)) + b + b"\0" * pad


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def i32(v):
    return struct.pack(">i", v)


def princ(realm, *comps):
    out = xstr(realm) + u32(len(comps))
    for c in comps:
        out += u32(0x970EA702) + xstr(c)
    return out


def attr(kind, body=b""):
    return i32(kind) + body


def update(name, serial, attrs=(), deleted=False, seconds=0):
    """The XDR of one kdb_incr_update_t."""
    return (xstr(name) + u32(serial) + u32(seconds) + u32(0) + u32(len(attrs)) + b"".join(attrs)
            + u32(1 if deleted else 0) + u32(1) + u32(0) + xstr(b""))


def header(count, first, last, first_time=0, last_time=0, state=1, block=BLOCK, magic=HDR_MAGIC):
    return struct.pack("=IHHIIIIIIIHH", magic, 1, 0, count, first_time, 0, last_time, 0, first,
                       last, state, block)


def write_log(path, capacity, hdr, entries, block=BLOCK):
    """entries: (serial, xdr bytes, seconds, committed, magic) tuples placed in slot
    (serial - 1) mod capacity."""
    slots = [b"\0" * block for _ in range(capacity)]
    for serial, body, seconds, committed, magic in entries:
        e = struct.pack("=IIIIII", magic, serial, seconds, 0, committed, len(body)) + body
        assert len(e) <= block
        slots[(serial - 1) % capacity] = e + b"\0" * (block - len(e))
    with open(path, "wb") as f:
        f.write(hdr + b"".join(slots))


def entry(serial, body, seconds=0, committed=1, magic=ENTRY_MAGIC):
    return (serial, body, seconds, committed, magic)
