"""The JDK's GSS-API (openjdk) against the GSS samples, in their token framing: a JDK initiator
establishes a context with ctxserver and exchanges a wrapped message, and ctxclient does the
same with a JDK acceptor. The Java program is compiled at test time."""

import os
import shutil
import subprocess

import pytest

from harness.jdk import compile_java
from harness.realm import free_ports, program
from test_ctx import ALICE, HOST, PW, REALM, SERVICE, Ctx, finish

HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = pytest.mark.skipif(not (shutil.which("javac") and shutil.which("java")),
                                reason="no JDK")


@pytest.fixture(scope="module")
def jdk(tmp_path_factory):
    # CtxPeer logs in through the peer suite's LoginPeer.
    return compile_java(tmp_path_factory.mktemp("ctxpeer"), os.path.join(HERE, "CtxPeer.java"),
                        os.path.join(HERE, "..", "..", "interop", "peers", "LoginPeer.java"))


@pytest.fixture(scope="module")
def c(tmp_path_factory):
    ctx = Ctx(tmp_path_factory.mktemp("ctxjdk"))
    yield ctx
    ctx.stop()


def java(c, jdk, *args, **kw):
    return subprocess.Popen(["java", "-Djava.security.krb5.conf=%s" % c.realm.config,
                             "-Dsun.security.krb5.disableReferrals=true", "-cp", jdk, "CtxPeer",
                             *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=c.env(), **kw)


def test_jdk_initiator_with_ctxserver(c, jdk):
    server, port = c.server("-once")
    client = java(c, jdk, "client", HOST, str(port), SERVICE, "alice", PW, "from the JDK")
    cstatus, cout, cerr = finish(client)
    status, out, err = finish(server)
    assert cstatus == 0, cout + cerr
    assert cout == "verified\n"
    assert status == 0, err
    assert 'Accepted connection: "%s"\n' % ALICE in out
    assert 'Received message: "from the JDK"\n' in out


def test_ctxclient_with_jdk_acceptor(c, jdk):
    (port,) = free_ports(1)
    server = java(c, jdk, "server", str(port), "sample/%s@%s" % (HOST, REALM), c.keytab)
    assert server.stdout.readline() == "listening\n"
    res = subprocess.run([program("ctxclient"), "-port", str(port), "-q", "-mcount", "2", HOST,
                          SERVICE, "to the JDK"], capture_output=True, text=True, env=c.env(),
                         timeout=120)
    status, out, err = finish(server)
    assert res.returncode == 0, res.stdout + res.stderr
    assert status == 0, out + err
    assert out == ("client %s\nprivacy true\nmessage to the JDK\n"
                   "privacy true\nmessage to the JDK\n" % ALICE)
