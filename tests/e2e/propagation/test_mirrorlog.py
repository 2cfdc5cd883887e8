"""mirrorlog over update logs written byte by byte: the header, the entry walk, every attribute
printer, the corrupt-entry checks and the header reset."""

import os
import struct

import pytest

from harness.realm import Realm, have_programs
import ulogfile as U

pytestmark = pytest.mark.skipif(not have_programs("mirrorlog"), reason="mirrorlog is not built")

T1 = 1700000000  # Tue Nov 14 22:13:20 2023 UTC
T2 = 1700003600


class LogRealm(Realm):
    @property
    def env(self):
        env = super().env
        env["TZ"] = "UTC"
        return env

    @property
    def ulog(self):
        return self.database + ".ulog"

    def mirrorlog(self, *args, check=True):
        res = self.run("mirrorlog", *args, check=False)
        if check:
            assert res.returncode == 0, res.stderr
        return res


@pytest.fixture
def realm(tmp_path):
    return LogRealm(tmp_path)


def head(path, count, block, first, last, first_t, last_t):
    lines = ["", "Kerberos update log (%s)" % path, "Update log dump :", "\tLog version # : 1",
             "\tLog state : Stable", "\tEntry block size : %d" % block,
             "\tNumber of entries : %d" % count]
    if last == 0:
        lines.append("\tLast serial # : None")
    else:
        lines.append("\tFirst serial # : %s" % (first if first else "None"))
        lines.append("\tLast serial # : %d" % last)
    if last_t == 0:
        lines.append("\tLast time stamp : None")
    else:
        lines.append("\tFirst time stamp : %s" % first_t if first_t else "\tFirst time stamp : None")
        lines.append("\tLast time stamp : %s" % last_t)
        lines.append("")
    return lines


def entry_lines(serial, name, size, attrs, deleted=False, stamp=None):
    return ["---", "Update Entry", "\tUpdate serial # : %d" % serial,
            "\tUpdate operation : %s" % ("Delete" if deleted else "Add"),
            "\tUpdate principal : %s" % name, "\tUpdate size : %d" % size,
            "\tUpdate committed : True",
            "\tUpdate time stamp : %s" % (stamp or "None"),
            "\tAttributes changed : %d" % attrs]


def test_empty_log(realm):
    U.write_log(realm.ulog, 4, U.header(0, 0, 0), [])
    out = realm.mirrorlog().stdout
    assert out.split("\n") == head(realm.ulog, 0, 2048, 0, 0, 0, 0) + ["", ""]


def test_wrapped_log_and_last_entries(realm):
    # Capacity 4 holding serials 5 to 8: serial 5 sits in slot 0, serial 8 in slot 3.
    bodies = {n: U.update("p%d@R" % n, n) for n in range(5, 9)}
    U.write_log(realm.ulog, 4, U.header(4, 5, 8, T1, T2),
                [U.entry(n, bodies[n]) for n in range(5, 9)])
    out = realm.mirrorlog().stdout.split("\n")
    expect = head(realm.ulog, 4, 2048, 5, 8, "Tue Nov 14 22:13:20 2023",
                  "Tue Nov 14 23:13:20 2023")
    for n in range(5, 9):
        expect += entry_lines(n, "p%d@R" % n, len(bodies[n]), 0)
    assert out == expect + ["", ""]

    last_two = realm.mirrorlog("-e", "2").stdout
    assert "\tUpdate serial # : 7" in last_two and "\tUpdate serial # : 8" in last_two
    assert "\tUpdate serial # : 6" not in last_two
    for every in ("0", "4", "100"):
        assert realm.mirrorlog("-e", every).stdout.count("Update Entry") == 4
    assert "Update Entry" not in realm.mirrorlog("-h").stdout


def test_log_not_starting_at_one_uses_capacity(realm):
    # A replica seeded at serial 17 whose log holds two entries in a file of 8 slots.
    U.write_log(realm.ulog, 8, U.header(2, 17, 18),
                [U.entry(17, U.update("a@R", 17)), U.entry(18, U.update("b@R", 18))])
    out = realm.mirrorlog().stdout
    assert "\tUpdate principal : a@R" in out and "\tUpdate principal : b@R" in out


def every_attribute():
    key = (U.i32(2) + U.i32(3) + U.u32(2) + U.i32(18) + U.i32(0) + U.u32(2) + U.xstr(b"\x00\xff")
           + U.xstr(b""))
    return [
        U.attr(0, U.u32(0x00000400 | 0x80 | 0x1 | (1 << 22) | (1 << 23))),
        U.attr(1, U.i32(36000)),
        U.attr(2, U.i32(86400 * 7)),
        U.attr(3, U.u32(T1)),
        U.attr(4, U.u32(0)),
        U.attr(5, U.u32(T2)),
        U.attr(6, U.u32(0)),
        U.attr(7, U.u32(3)),
        U.attr(8, U.princ("R", "alice", "admin")),
        U.attr(9, U.u32(1) + key),
        U.attr(10, U.u32(1) + U.i32(2) + U.xstr(b"\x01\xab")),
        U.attr(11, U.i32(38)),
        U.attr(12, U.princ("R", "root")),
        U.attr(13, U.u32(T1)),
        U.attr(14, U.xstr("here")),
        U.attr(15, U.u32(T2)),
        U.attr(16, U.xstr("default")),
        U.attr(17, U.u32(1)),
        U.attr(18, U.u32(4)),
        U.attr(19, U.u32(0)),
        U.attr(20),
    ]


def test_every_attribute_with_values(realm):
    body = U.update("alice/admin@R", 1, every_attribute(), seconds=T1)
    U.write_log(realm.ulog, 4, U.header(1, 1, 1, T1, T1), [U.entry(1, body, seconds=T1)])
    out = realm.mirrorlog("-v", "-v").stdout.split("\n")
    start = out.index("---")
    assert out[start:] == entry_lines(1, "alice/admin@R", len(body), 21,
                                      stamp="Tue Nov 14 22:13:20 2023") + [
        "\t\tAttribute flags",
        "\t\t\tDISALLOW_POSTDATED", "\t\t\tREQUIRES_PRE_AUTH", "\t\t\tUNKNOWN_0x00000400",
        "\t\t\tNO_AUTH_DATA_REQUIRED",
        "\t\tMaximum ticket life", "\t\t\t10:00:00",
        "\t\tMaximum renewable life", "\t\t\t7 days 00:00:00",
        "\t\tPrincipal expiration", "\t\t\tTue Nov 14 22:13:20 2023",
        "\t\tPassword expiration", "\t\t\tNone",
        "\t\tLast successful auth", "\t\t\tTue Nov 14 23:13:20 2023",
        "\t\tLast failed auth", "\t\t\tNone",
        "\t\tFailed passwd attempt", "\t\t\t3",
        "\t\tPrincipal", "\t\t\trealm(1): R", "\t\t\tmagic: 0x970ea702", "\t\t\tprinc(5): alice",
        "\t\t\tmagic: 0x970ea702", "\t\t\tprinc(5): admin",
        "\t\tKey data", "\t\t\tver: 2", "\t\t\tkvno: 3", "\t\t\tenc type: 0x12",
        "\t\t\tenc type: 0x0", "\t\t\tkey(2): 0x00ff", "\t\t\tkey(0): 0x",
        "\t\tTL data", "\t\t\titems: 1", "\t\t\ttype: 0x2", "\t\t\tvalue(2): 0x01ab",
        "\t\tLength", "\t\t\t38",
        "\t\tModifying principal", "\t\t\trealm(1): R", "\t\t\tmagic: 0x970ea702",
        "\t\t\tprinc(4): root",
        "\t\tModification time", "\t\t\tTue Nov 14 22:13:20 2023",
        "\t\tModified where", "\t\t\twhere(4): here",
        "\t\tPassword last changed", "\t\t\tTue Nov 14 23:13:20 2023",
        "\t\tPassword policy", "\t\t\tpolicy(7): default",
        "\t\tPassword policy switch", "\t\t\t1",
        "\t\tPassword history KVNO", "\t\t\t4",
        "\t\tPassword history", "\t\t\tPW history elided",
        "", ""]

    labels = realm.mirrorlog("-v").stdout
    assert "\t\tKey data\n\t\tTL data\n" in labels and "\t\t\t" not in labels


@pytest.mark.parametrize("damage", ["magic", "size"])
def test_corrupt_entry_stops_the_walk(realm, damage):
    good = U.update("a@R", 1)
    bad = U.entry(2, U.update("b@R", 2), magic=0x12345678) if damage == "magic" else None
    U.write_log(realm.ulog, 4, U.header(2, 1, 2), [U.entry(1, good), bad or U.entry(2, good)])
    if damage == "size":
        # The second slot claims more bytes than a slot can hold.
        with open(realm.ulog, "r+b") as f:
            f.seek(40 + 2048 + 20)
            f.write(struct.pack("=I", 2048))
    res = realm.mirrorlog(check=False)
    assert res.returncode == 1
    assert res.stderr == "Corrupt update entry\n\n"
    assert res.stdout.count("Update Entry") == 1


def test_undecodable_entry(realm):
    U.write_log(realm.ulog, 4, U.header(1, 1, 1), [U.entry(1, b"\0\0\0\x40abc")])
    res = realm.mirrorlog(check=False)
    assert res.returncode == 1 and res.stdout.endswith("Entry data decode failure\n\n")


def test_reset_keeps_the_entry_count(realm):
    U.write_log(realm.ulog, 8, U.header(7, 1, 7, T1, T2),
                [U.entry(n, U.update("p@R", n)) for n in range(1, 8)])
    res = realm.mirrorlog("-R")
    assert res.stdout.endswith("Reinitialized the ulog.\n")
    out = realm.mirrorlog().stdout.split("\n")
    assert out == head(realm.ulog, 7, 2048, 0, 0, 0, 0) + ["", ""]


@pytest.mark.parametrize("argv", [["-x"], ["-e"], ["extra", "-q"]])
def test_usage(realm, argv):
    res = realm.mirrorlog(*argv, check=False)
    assert res.returncode == 1 and "Usage: " in res.stderr and " -R\n\n" in res.stderr


def test_bad_header_magic(realm):
    U.write_log(realm.ulog, 4, U.header(0, 0, 0, magic=0xdeadbeef), [])
    res = realm.mirrorlog(check=False)
    assert res.returncode == 1 and res.stderr == "Corrupt header log, exiting\n\n"
