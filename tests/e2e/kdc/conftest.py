import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.realm import Realm, have_programs  # noqa: E402

needs_kdc = pytest.mark.skipif(not have_programs("ticketsrvd", "kdc_test_realm"),
                               reason="ticketsrvd or its realm helper is not built")

# Principals of the test realm: name -> options of kdc_test_realm add.
PRINCIPALS = {
    "user": ["-pw", "userpass"],
    "puser": ["-pw", "ppass", "-attr", "0x80"],
    "hwuser": ["-pw", "hwpass", "-attr", "0x100"],
    "locked": ["-pw", "x", "-attr", "0x40"],
    "expired": ["-pw", "x", "-expire", "1000000"],
    "pwexpired": ["-pw", "x", "-pwexpire", "1000000"],
    "mustchange": ["-pw", "x", "-attr", "0x200"],
    "nofwd": ["-pw", "nofwdpass", "-attr", "0x82"],
    "noproxy": ["-pw", "x", "-attr", "0x10"],
    "nopost": ["-pw", "x", "-attr", "0x1"],
    "norenew": ["-pw", "x", "-attr", "0x8"],
    "rc4user": ["-pw", "rc4pass", "-e", "rc4-hmac:normal"],
    "shortlife": ["-pw", "x", "-maxlife", "3600", "-maxrlife", "7200"],
    "host/svc.test": [],
    "svclocked/x": ["-attr", "0x40"],
    "svcnosvr/x": ["-attr", "0x1000"],
    "svcexpired/x": ["-expire", "1000000"],
    "regctl/changepw": ["-attr", "0x2000"],
    "aes128only/x": ["-string", "session_enctypes=aes128-cts-hmac-sha1-96"],
    "norenewsvc/x": ["-attr", "0x8"],
}


# RC4 is not among the library's default enctypes; the suites also exercise RC4 clients.
LIBDEFAULTS = "    permitted_enctypes = DEFAULT rc4\n"


def make_realm(r):
    r.write_config(libdefaults_extra=LIBDEFAULTS)
    r.create_database(PRINCIPALS)


class Kdc:
    def __init__(self, realm):
        self.realm = realm
        self.proc = None
        self.log = os.path.join(realm.dir, "kdc.log")
        self.out = os.path.join(realm.dir, "ticketsrvd.out")

    @property
    def port(self):
        return self.realm.kdc_port

    def start(self, *args):
        self.proc = self.realm.start_daemon("ticketsrvd", "-n", *args, port=self.port,
                                            log=self.out)
        return self.proc


@pytest.fixture
def kdc_realm(tmp_path):
    r = Realm(tmp_path / "realm")
    make_realm(r)
    yield r
    r.stop()


@pytest.fixture
def kdc(kdc_realm):
    k = Kdc(kdc_realm)
    k.start()
    return k
