"""The database library's files read by independent software: the update log by a reader
written here from the file layout (struct, and xdrlib for the update records), the stash by
impacket's keytab reader, key data by impacket's RFC 3961 implementation, and the LMDB file by
lmdb-utils' mdb_dump."""

import json
import os
import shutil
import struct
import subprocess
import warnings

import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import xdrlib

from impacket.krb5 import crypto
from impacket.krb5.keytab import Keytab

BUILD = os.environ.get("RIV5_BUILD_DIR", "build")
TOOL = os.path.join(BUILD, "bin", "kdbpeer")


@pytest.fixture(scope="module")
def realm(tmp_path_factory):
    d = tmp_path_factory.mktemp("kdbpeer")
    out = subprocess.run([TOOL, str(d)], check=True, capture_output=True, text=True).stdout
    return d, json.loads(out)


def read_update(data):
    """Decodes one update record far enough to check it: name, serial, time and the simple
    attributes (types 0-7 and 11), stepping over the others."""
    u = xdrlib.Unpacker(data)
    name = u.unpack_opaque().decode()
    serial = u.unpack_uint()
    secs, usecs = u.unpack_uint(), u.unpack_uint()
    attrs = {}
    for _ in range(u.unpack_uint()):
        kind = u.unpack_int()
        if kind in (0, 3, 4, 5, 6, 7):
            attrs[kind] = u.unpack_uint()
        elif kind in (1, 2, 11):
            attrs[kind] = u.unpack_int()
        elif kind == 8:
            realm = u.unpack_opaque()
            comps = [(u.unpack_uint(), u.unpack_opaque()) for _ in range(u.unpack_uint())]
            attrs[kind] = (realm, comps)
        elif kind == 9:
            keys = []
            for _ in range(u.unpack_uint()):
                ver, kvno = u.unpack_int(), u.unpack_int()
                types = [u.unpack_int() for _ in range(u.unpack_uint())]
                contents = [u.unpack_opaque() for _ in range(u.unpack_uint())]
                keys.append((ver, kvno, types, contents))
            attrs[kind] = keys
        elif kind == 10:
            attrs[kind] = [(u.unpack_int(), u.unpack_opaque()) for _ in range(u.unpack_uint())]
        else:
            raise AssertionError("unexpected attribute %d" % kind)
    deleted, commit = u.unpack_bool(), u.unpack_bool()
    assert u.unpack_uint() == 0  # kdcs seen by
    assert u.unpack_opaque() == b""  # futures
    u.done()
    return name, serial, (secs, usecs), attrs, deleted


def test_update_log_layout(realm):
    d, info = realm
    raw = (d / "principal.ulog").read_bytes()
    (magic, version, _pad, count, ft_s, ft_us, lt_s, lt_us, first, last, state,
     block) = struct.unpack("<IHHIIIIIIIHH", raw[:40])
    assert magic == 0x06662323 and version == 1 and state == 1
    assert block == 2048
    capacity = (len(raw) - 40) // block
    assert capacity == 4 and len(raw) == 40 + capacity * block
    assert (count, first, last) == (4, 3, 6)
    names = info["updates"]
    for serial in range(first, last + 1):
        off = 40 + ((serial - 1) % capacity) * block
        umagic, sno, s, us, committed, size = struct.unpack("<IIIIII", raw[off:off + 24])
        assert umagic == 0x06661212 and sno == serial and committed
        assert size <= block - 24
        name, userial, t, attrs, deleted = read_update(raw[off + 24:off + 24 + size])
        assert (name, userial, t, deleted) == (names[serial - 1], serial, (s, us), False)
        assert attrs[1] == 3600 * serial and attrs[0] == 0x80 and attrs[11] == 38
        realm_name, comps = attrs[8]
        assert realm_name == b"PEER.TEST"
        assert [c for _, c in comps] == [b"user%d" % serial, b"admin"]
        assert all(m == 0x970EA702 for m, _ in comps)
        assert attrs[9][0][:3] == (1, serial, [18])
        if serial == first:
            assert (s, us) == (ft_s, ft_us)
        if serial == last:
            assert (s, us) == (lt_s, lt_us)


def test_stash_is_a_keytab(realm):
    d, info = realm
    kt = Keytab.loadFile(str(d / "stash"))
    assert [e.main_part["principal"].prettyPrint() for e in kt.entries] == [b"K/M@PEER.TEST"]
    e = kt.entries[0]
    assert e.kvno == info["master_kvno"]
    assert e.main_part["keyblock"]["keytype"] == info["master_enctype"]
    assert e.main_part["keyblock"]["keyvalue"]["data"].hex() == info["master_key"]
    assert os.stat(d / "stash").st_mode & 0o777 == 0o600


def test_key_data_decrypts_with_the_master_key(realm):
    _, info = realm
    blob = bytes.fromhex(info["key_data0"])
    length = struct.unpack("<H", blob[:2])[0]
    etype = crypto._enctype_table[info["master_enctype"]]
    mkey = crypto.Key(info["master_enctype"], bytes.fromhex(info["master_key"]))
    plain = etype.decrypt(mkey, 0, blob[2:])
    assert plain[:length].hex() == info["service_key"]


@pytest.mark.skipif(shutil.which("mdb_dump") is None, reason="lmdb-utils not installed")
def test_lmdb_records_read_by_mdb_dump(realm):
    d, info = realm
    out = subprocess.run(["mdb_dump", "-n", "-s", "principal", str(d / "principal.mdb")],
                         check=True, capture_output=True, text=True).stdout
    lines = out.split("HEADER=END\n", 1)[1].splitlines()
    pairs = [(bytes.fromhex(lines[i].strip()), bytes.fromhex(lines[i + 1].strip()))
             for i in range(0, len(lines) - 1, 2) if lines[i] != "DATA=END"]
    keys = sorted(k.decode() for k, _ in pairs)
    assert keys == sorted(info["updates"])
    for key, value in pairs:
        version, base, attrs, max_life = struct.unpack("<HHII", value[:12])
        assert (version, base, attrs) == (1, 38, 0x80)
        n = int(key.decode().split("/")[0][4:])
        assert max_life == 3600 * n
        # name type, then the realm as a counted string
        rlen = struct.unpack("<H", value[28:30])[0]
        assert value[30:30 + rlen] == b"PEER.TEST"


JAVA_HOME = "/usr/lib/jvm/java-17-openjdk-amd64/bin"


@pytest.mark.skipif(not os.path.exists(os.path.join(JAVA_HOME, "javac")), reason="no JDK")
def test_stash_read_by_the_jdk(realm, tmp_path):
    d, info = realm
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "StashPeer.java")
    subprocess.run([os.path.join(JAVA_HOME, "javac"), "-d", str(tmp_path), src], check=True)
    conf = tmp_path / "jdk.conf"
    conf.write_text("[libdefaults]\n default_realm = PEER.TEST\n"
                    " permitted_enctypes = aes256-cts-hmac-sha1-96\n")
    out = subprocess.run([os.path.join(JAVA_HOME, "java"), "-Djava.security.krb5.conf=%s" % conf,
                          "-cp", str(tmp_path), "StashPeer", "K/M@PEER.TEST", str(d / "stash")],
                         check=True, capture_output=True, text=True).stdout.split()
    assert out == [str(info["master_kvno"]), str(info["master_enctype"]), info["master_key"]]
