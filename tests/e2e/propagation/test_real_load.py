"""The whole full-propagation road: storetool dumps the primary, mirrorsend carries the dump to
mirrord, which has storetool load it into the replica's database; the replica's own KDC then
issues a ticket for a principal that only the primary had."""

import os
import shutil

import pytest

from harness.fullrealm import FullRealm, have_full_realm
from harness.realm import have_programs, program
from propfix import Propagation, local_host

pytestmark = [
    pytest.mark.skipif(not (have_full_realm() and have_programs("mirrorsend", "mirrord",
                                                                "tktobtain")),
                       reason="the propagation programs are not built"),
    pytest.mark.skipif(local_host() is None, reason="this host's name does not resolve to loopback"),
]


def test_dump_send_load_and_serve(tmp_path):
    prop = Propagation(tmp_path)
    primary = prop.primary
    replica = FullRealm(os.path.join(str(tmp_path), "replica-realm"), name=primary.name)
    try:
        primary.start_kdc()
        primary.addprinc("onlyprimary")
        client_kt = os.path.join(str(tmp_path), "client.keytab")
        primary.ktadd("onlyprimary", client_kt)

        dump = os.path.join(str(tmp_path), "slave_datatrans")
        res = primary.run("storetool", "dump", dump, check=False)
        if res.returncode != 0 and "dump" in res.stderr and "nknown" in res.stderr:
            pytest.skip("storetool has no dump command")
        assert res.returncode == 0, res.stderr
        assert os.path.exists(dump + ".dump_ok")

        # A replica shares the primary's master key through a copy of its stash.
        shutil.copy(primary.stash, replica.stash)
        proc, port = prop.start_mirrord("-t", env=replica.env, loader=program("storetool"))
        sent = prop.mirrorsend(dump, port)
        assert sent.returncode == 0, sent.stderr + prop.mirrord_log()
        assert proc.wait(timeout=60) == 0, prop.mirrord_log()
        assert os.path.exists(prop.received)

        replica.start_kdc()
        got = replica.run("tktobtain", "-k", "-t", client_kt, "onlyprimary", check=False)
        assert got.returncode == 0, got.stderr
        shown = replica.run("tktshow").stdout
        assert "onlyprimary@%s" % primary.name in shown
        assert "krbtgt/%s@%s" % (primary.name, primary.name) in shown
    finally:
        replica.stop()
        prop.stop()
