"""A KDC serving two realms: the TGS road answers for the realm the request names, down to the
RESPONSE_TOO_BIG error of a reply too large for UDP."""
import subprocess

import pytest

import tgs_helpers as h
from tgs_helpers import c
from harness.realm import Realm, have_programs, program

pytestmark = pytest.mark.skipif(not have_programs("ticketsrvd", "kdc_test_realm"),
                                reason="ticketsrvd or its realm helper is not built")

SECOND = "B.TEST"


def test_too_big_tgs_reply_names_the_realm_that_served(tmp_path):
    first = Realm(tmp_path / "a", name=h.REALM)
    first.write_config(kdc_extra="    kdc_max_dgram_reply_size = 300\n")
    first.run("kdc_test_realm", "create")
    second = Realm(tmp_path / "b", name=SECOND)
    env = dict(first.env, RIV5_CONFIG=second.config, RIV5_KDC_PROFILE=second.kdc_profile)
    for args in (["create"], ["add", "buser", "-pw", "bpass"]):
        subprocess.run([program("kdc_test_realm"), *args], env=env, check=True, cwd=second.dir)
    with open(first.kdc_profile, "a") as f:
        f.write("\n[realms]\n    %s = {\n        database_name = %s\n"
                "        key_stash_file = %s\n    }\n" % (SECOND, second.database, second.stash))
    first.start_daemon("ticketsrvd", "-n", "-r", h.REALM, "-r", SECOND, port=first.kdc_port)
    try:
        # The TGT over TCP (the AS reply is too big for the datagram limit too).
        r = c.Reply(c.send_tcp(first.kdc_port, c.as_req(["buser"], SECOND)))
        assert r.error is None, r.etext
        enc = r.decrypt(h.key_of(SECOND + "buser", "bpass"))
        key = h.Key(int(enc["key"]["keytype"]), bytes(enc["key"]["keyvalue"]))
        tgt = h.Tgt(r.rep["ticket"], key, ["buser"], SECOND)
        req = h.tgs_req(tgt, ["krbtgt", SECOND], srealm=SECOND)
        big = h.TgsReply(c.send_udp(first.kdc_port, req))
        assert big.code == 52
        assert h.names(big.error["sname"]) == ["krbtgt", SECOND]
        assert str(big.error["realm"]) == SECOND
        full = h.TgsReply(c.send_tcp(first.kdc_port, req))
        assert full.error is None and len(full.data) > 300
    finally:
        first.stop()
