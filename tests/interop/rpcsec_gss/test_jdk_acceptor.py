"""Our client administration library's side of RPCSEC_GSS against the JDK's acceptor: context
creation with the window's MIC, INIT and GET_PRIVS under privacy (our wrap and verifier read by
the JDK, the JDK's read by us), and DESTROY."""

import os
import subprocess

import pytest

from conftest import ACCEPTOR, USER, USER_PW, java
from harness.realm import free_ports, have_programs, program

pytestmark = pytest.mark.skipif(not have_programs("kadm5_probe"), reason="kadm5_probe is not built")


def moved_admin_port(realm, port):
    """The realm's configuration and KDC profile with the administration service on port."""
    env = dict(realm.env)
    for var, path, old, new in (
            ("RIV5_CONFIG", realm.config, "127.0.0.1:%d" % realm.admin_port, "127.0.0.1:%d" % port),
            ("RIV5_KDC_PROFILE", realm.kdc_profile, "admin_port = %d" % realm.admin_port,
             "admin_port = %d" % port)):
        with open(path) as f:
            text = f.read()
        assert old in text
        moved = os.path.join(realm.dir, "moved-" + os.path.basename(path))
        with open(moved, "w") as f:
            f.write(text.replace(old, new))
        env[var] = moved
    return env


def test_client_library_against_jdk_acceptor(realm, probe_classes):
    port = free_ports(1)[0]
    server = subprocess.Popen(java(realm, probe_classes, "GssRpcServe", str(port), ACCEPTOR,
                                   realm.keytabs[ACCEPTOR]),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == "listening", server.stderr.read()
        res = subprocess.run([program("kadm5_probe"), ACCEPTOR, USER, USER_PW, "getprivs", USER],
                             capture_output=True, text=True, env=moved_admin_port(realm, port),
                             timeout=120)
        out, err = server.communicate(timeout=60)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    assert res.stdout.splitlines() == ["privs 5", "getprivs: ok"], res.stdout + res.stderr + err
    lines = out.splitlines()
    assert lines[0] == "init established client=%s mutual=true" % USER, out + err
    calls = [line.rsplit(" ", 1)[0] for line in lines[1:] if line.startswith("call ")]
    assert calls == ["call 13 service=3", "call 12 service=3"], out + err
    assert not [line for line in lines if line.startswith(("refused", "dropped"))], out + err
    # kadm5_destroy ends the context with a DESTROY the JDK verified.
    assert lines[-1] == "destroy", out + err
