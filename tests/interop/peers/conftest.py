"""The peer suite's realm, the recording relay in front of its KDC, and the peer matrix.

One realm PEER.TEST is made with storetool and regctl.local and served by our ticketsrvd. Every
peer reaches the KDC through a relay on loopback (UDP and TCP) that keeps a copy of every reply;
test_zz_replies.py decodes them all with an independent ASN.1 schema at the end of the run.

Each test carries a mark peer(PEER, ENCTYPE, OPERATION); the outcome of every such test goes into
the peer matrix, which is written to $RIV5_BUILD_DIR/interop-peer-matrix.txt and printed at the
end of the run.
"""


import os
import shutil
import subprocess

import pytest

from peerlib import (HERE, PASSWORDS, PRINCIPALS, REALM, SERVICE, SESSION_ENCTYPES,
                     BUILD_DIR, MATRIX, NOT_EXERCISED, PEER_ENCTYPES, PeerRealm, Relay,
                     have_full_realm, peer_config)
from harness.gokrb5 import build_go_peer  # noqa: E402
from harness.jdk import compile_java  # noqa: E402


@pytest.fixture(scope="session")
def realm(tmp_path_factory):
    if not have_full_realm():
        pytest.skip("storetool, regctl.local or ticketsrvd not built")
    # RC4 is not among the library's default enctypes; impacket exercises it.
    r = PeerRealm(tmp_path_factory.mktemp("peers") / "realm", name=REALM,
                  libdefaults="    permitted_enctypes = DEFAULT rc4\n")
    r.create()
    for key, (name, keysalts, opts) in PRINCIPALS.items():
        r.addprinc(name, password=PASSWORDS[key], enctypes=keysalts, options=opts)
    # Session keys of every enctype the peers exercise, although the TGS keys are aes-sha1.
    r.admin("setstr krbtgt/%s session_enctypes %s" % (REALM, ",".join(SESSION_ENCTYPES)))
    r.addprinc(SERVICE)
    r.service = SERVICE + "@" + REALM
    r.service_keytab = os.path.join(r.dir, "service.keytab")
    r.ktadd(SERVICE, r.service_keytab)
    r.alice_keytab = os.path.join(r.dir, "alice.keytab")
    r.ktadd("alice", r.alice_keytab, norandkey=True)
    r.sha2_keytab = os.path.join(r.dir, "sha2.keytab")
    r.ktadd("sha2", r.sha2_keytab, norandkey=True)
    r.start_kdc()
    r.relay = Relay(r.kdc_port)
    r.peer_conf = os.path.join(r.dir, "peer.conf")
    r.peer_conf_tcp = os.path.join(r.dir, "peer-tcp.conf")
    peer_config(r.peer_conf, r.relay.port)
    peer_config(r.peer_conf_tcp, r.relay.port, tcp=True)
    r.enc_conf = os.path.join(r.dir, "peer-enc.conf")
    r.enc_conf_tcp = os.path.join(r.dir, "peer-enc-tcp.conf")
    peer_config(r.enc_conf, r.relay.port, enctypes=PEER_ENCTYPES)
    peer_config(r.enc_conf_tcp, r.relay.port, tcp=True, enctypes=PEER_ENCTYPES)
    r.rc4_conf = os.path.join(r.dir, "peer-rc4.conf")
    peer_config(r.rc4_conf, r.relay.port, enctypes="rc4-hmac")
    yield r
    r.relay.close()
    r.stop()


@pytest.fixture(autouse=True)
def _relay_label(request):
    """Replies the relay keeps are labelled with the test that caused them."""
    if "realm" in request.fixturenames:
        r = request.getfixturevalue("realm")
        r.relay.current = request.node.nodeid
    yield


# ---- peers ---------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def gopeer(tmp_path_factory):
    out = build_go_peer(tmp_path_factory, os.path.join(HERE, "gopeer.go"), "client")

    def run(*args, check=True):
        p = subprocess.run([str(out), *args], capture_output=True, text=True, timeout=120)
        if check:
            assert p.returncode == 0, p.stderr
        return p
    return run


@pytest.fixture(scope="session")
def javapeer(tmp_path_factory):
    d = compile_java(tmp_path_factory.mktemp("jdk"), os.path.join(HERE, "LoginPeer.java"),
                     os.path.join(HERE, "ImpersonatePeer.java"))
    java = shutil.which("java")

    def run(conf, *args, check=True, program="LoginPeer"):
        p = subprocess.run([java, "-Djava.security.krb5.conf=%s" % conf,
                            "-Dsun.security.krb5.disableReferrals=true",
                            "-cp", str(d), program, *args],
                           capture_output=True, text=True, timeout=300)
        if check:
            assert p.returncode == 0, p.stdout + p.stderr
        return p
    return run


# ---- the peer matrix -----------------------------------------------------------------------

def pytest_configure(config):
    config.addinivalue_line("markers", "peer(peer, enctype, operation): a cell of the peer matrix")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    mark = item.get_closest_marker("peer")
    if mark is None:
        return
    params = getattr(getattr(item, "callspec", None), "params", {})
    cell = tuple(str(a).format(**params) for a in mark.args)
    if rep.when == "setup" and rep.skipped:
        MATRIX[cell] = "skip: " + _skip_reason(rep)
    elif rep.when == "call":
        if rep.skipped:
            MATRIX[cell] = "skip: " + _skip_reason(rep)
        elif rep.passed:
            MATRIX[cell] = "pass"
        else:
            MATRIX[cell] = "FAIL"
    elif rep.when == "setup" and rep.failed:
        MATRIX[cell] = "FAIL (setup)"


def _skip_reason(rep):
    lr = rep.longrepr
    if isinstance(lr, tuple) and len(lr) == 3:
        return str(lr[2]).replace("Skipped: ", "")
    return str(lr)


def matrix_text():
    rows = sorted(MATRIX.items())
    w = [max([len(c[0][i]) for c in rows] + [len(h)]) for i, h in
         enumerate(("peer", "enctype", "operation"))]
    lines = ["%-*s  %-*s  %-*s  %s" % (w[0], "peer", w[1], "enctype", w[2], "operation", "result")]
    for (p, e, o), res in rows:
        lines.append("%-*s  %-*s  %-*s  %s" % (w[0], p, w[1], e, w[2], o, res))
    return "\n".join(lines) + "\n"


def pytest_terminal_summary(terminalreporter):
    if not MATRIX:
        return
    for (p, e), why in NOT_EXERCISED.items():
        MATRIX.setdefault((p, e, "(any)"), "not exercised: " + why)
    text = matrix_text()
    try:
        with open(os.path.join(BUILD_DIR, "interop-peer-matrix.txt"), "w") as f:
            f.write(text)
    except OSError:
        pass
    terminalreporter.section("peer matrix (peer x enctype x operation)")
    for line in text.splitlines():
        terminalreporter.write_line(line)
