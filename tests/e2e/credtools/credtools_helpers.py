"""Helpers of the credential tools' suite: the test realm's principals, keytabs written from
impacket's string-to-key, and the conditions that skip cases until the KDC serves them."""

import os
import struct
import time

import pytest

from harness.realm import SOURCE_DIR, have_programs

SOURCE_DIR_KDC = os.path.join(SOURCE_DIR, "kdc")


def _kdc_serves_tgs():
    """Whether the KDC's dispatch hands ticket-granting requests to their road."""
    try:
        with open(os.path.join(SOURCE_DIR_KDC, "dispatch.cc")) as f:
            return "process_tgs_req" in f.read()
    except OSError:
        return False


needs_tgs = pytest.mark.skipif(not _kdc_serves_tgs(), reason="the KDC's TGS road is not built yet")

REALM = "TEST.REALM"
CHPW_PASSWORD = "chpw-service-secret"

needs_kdc = pytest.mark.skipif(not have_programs("ticketsrvd", "kdc_test_realm"),
                               reason="ticketsrvd or its realm helper is not built")


def needs(*names):
    return pytest.mark.skipif(not have_programs(*names), reason="%s not built" % " ".join(names))


# Principals of the test realm: name -> options of kdc_test_realm add.
PRINCIPALS = {
    "user": ["-pw", "userpass"],
    "puser": ["-pw", "ppass", "-attr", "0x80"],
    "other": ["-pw", "otherpass"],
    "ktuser": ["-pw", "ktuserpass"],
    "norenew": ["-pw", "norenewpass", "-attr", "0x8"],
    "host/svc.test": ["-pw", "svcpass"],
    "host/localhost": ["-pw", "lhpass"],
    "regctl/changepw": ["-pw", CHPW_PASSWORD, "-attr", "0x2000"],
}


def make_realm(r):
    r.write_config()
    r.create_database(PRINCIPALS)


def string_to_key(password, salt, enctype):
    from impacket.krb5.crypto import _enctype_table
    return _enctype_table[enctype].string_to_key(password, salt.encode(), None).contents


def write_keytab(path, principal, password, kvno=1, enctypes=(18, 17), realm=REALM):
    """A version-2 keytab written here (not by the library) with keys from a password."""
    comps = principal.split("/")
    salt = realm + "".join(comps)

    def counted(b):
        return struct.pack(">H", len(b)) + b

    out = b"\x05\x02"
    for et in enctypes:
        key = string_to_key(password, salt, et)
        entry = struct.pack(">H", len(comps)) + counted(realm.encode())
        entry += b"".join(counted(c.encode()) for c in comps)
        entry += struct.pack(">IIB", 1, int(time.time()), kvno & 0xFF)
        entry += struct.pack(">H", et) + counted(key) + struct.pack(">I", kvno)
        out += struct.pack(">i", len(entry)) + entry
    with open(path, "wb") as f:
        f.write(out)


class Kdc:
    def __init__(self, realm):
        self.realm = realm
        self.proc = realm.start_daemon("ticketsrvd", "-n", port=realm.kdc_port,
                                       log=os.path.join(realm.dir, "ticketsrvd.out"))
