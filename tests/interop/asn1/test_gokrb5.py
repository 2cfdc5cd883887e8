"""Our encodings of AS-REQ, TGS-REQ, AS-REP, TGS-REP, AP-REQ, KRB-ERROR and Ticket unmarshalled
by the Go package gokrb5 (built offline from the Debian sources)."""
import json
import os
import subprocess

import pytest

from harness.gokrb5 import build_go_peer

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("RIV5_BUILD_DIR", os.path.join(HERE, "../../../build"))
PEER = os.path.join(BUILD, "bin", "asn1_peer")
GOTYPES = {"as_req", "tgs_req", "as_rep", "tgs_rep", "ap_req", "error", "ticket"}


@pytest.fixture(scope="module")
def gokrb5(tmp_path_factory):
    return build_go_peer(tmp_path_factory, os.path.join(HERE, "peers", "gounmarshal.go"), "messages",
                         timeout=600)


def test_gokrb5_unmarshals_our_messages(gokrb5):
    samples = subprocess.run([PEER, "--samples"], check=True, capture_output=True,
                             text=True).stdout.split("\n")
    lines = [l.split() for l in samples if l.strip()]
    ours = [(n, t, h) for n, t, h in lines if t in GOTYPES]
    assert len(ours) >= 14
    feed = "".join("%s %s\n" % (t, h) for _, t, h in ours)
    r = subprocess.run([gokrb5], input=feed, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    results = [json.loads(l) for l in r.stdout.splitlines()]
    assert len(results) == len(ours)
    for (name, _, _), res in zip(ours, results):
        assert "error" not in res, (name, res)
    by = {name: res for (name, _, _), res in zip(ours, results)}
    assert by["as_req/full"]["realm"] == "EXAMPLE.TEST"
    assert by["as_req/full"]["cname"] == ["user"]
    assert by["as_req/full"]["nonce"] == 0x9ABCDEF0
    assert by["as_req/full"]["etypes"] == [18, 17]
    assert by["error/full"]["code"] == 25
    assert by["error/full"]["etext"] == "NEEDED_PREAUTH"
    assert by["ticket/full"]["kvno"] == 2
    assert by["ap_req/full"]["ticket_sname"] == ["krbtgt", "EXAMPLE.TEST"]
