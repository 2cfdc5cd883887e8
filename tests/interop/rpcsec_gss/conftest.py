"""The RPCSEC_GSS interoperability suite, in a realm served by our ticketsrvd: regsrvd
(administration and incremental propagation) against GssRpcProbe, an RPC client on the JDK's
Kerberos GSS-API mechanism, and our client administration library against GssRpcServe, an
administration server on the JDK's acceptor."""

import os
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

from harness.fullrealm import FullRealm, have_full_realm  # noqa: E402
from harness.realm import have_programs, wait_for_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ADMIN_CLIENT = "jdkadmin@TEST.REALM"
ADMIN_SERVICE = "regctl/jdkprobe@TEST.REALM"
IPROP_CLIENT = "kiprop/replica.test@TEST.REALM"
IPROP_SERVICE = "kiprop/primary.test@TEST.REALM"
ACCEPTOR = "regctl/jdkacceptor@TEST.REALM"
USER, USER_PW = "jdkuser@TEST.REALM", "Jdk-user-pw1"
ACL = """\
jdkadmin@TEST.REALM ia
kiprop/*@TEST.REALM p
"""


def java_config(realm, path):
    with open(path, "w") as f:
        f.write("[libdefaults]\n    default_realm = %s\n    dns_lookup_kdc = false\n"
                "    dns_lookup_realm = false\n    rdns = false\n"
                "\n[realms]\n    %s = {\n        kdc = 127.0.0.1:%d\n    }\n"
                % (realm.name, realm.name, realm.kdc_port))
    return path


@pytest.fixture(scope="session")
def probe_classes(tmp_path_factory):
    javac, java = shutil.which("javac"), shutil.which("java")
    if not javac or not java:
        pytest.skip("no JDK")
    if not have_full_realm() or not have_programs("regsrvd"):
        pytest.skip("storetool, regctl.local, ticketsrvd or regsrvd not built")
    d = tmp_path_factory.mktemp("jdk")
    sources = [os.path.join(HERE, n) for n in ("GssRpcProbe.java", "GssRpcServe.java")]
    r = subprocess.run([javac, "-d", str(d), *sources,
                        os.path.join(HERE, "..", "peers", "LoginPeer.java")],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    return str(d)


@pytest.fixture(scope="module")
def realm(tmp_path_factory, probe_classes):
    r = FullRealm(tmp_path_factory.mktemp("rpcgss") / "realm")
    r.create()
    r.keytabs = {}
    r.addprinc(USER, password=USER_PW)
    for name in (ADMIN_CLIENT, IPROP_CLIENT, ACCEPTOR):
        r.addprinc(name)
        r.keytabs[name] = os.path.join(r.dir, name.split("@")[0].replace("/", "_") + ".keytab")
        r.ktadd(name, r.keytabs[name])
    for name in (ADMIN_SERVICE, IPROP_SERVICE):
        r.addprinc(name)
    with open(r.acl, "w") as f:
        f.write(ACL)
    # Propagation from here on: regsrvd starts with an empty update log.
    r.realm_extra = "        iprop_enable = true\n"
    r.write_config()
    r.start_kdc()
    r.start_daemon("regsrvd", "-nofork", port=r.admin_port)
    wait_for_port(r.iprop_port, r.kdc_host)
    r.java_conf = java_config(r, os.path.join(r.dir, "java-peer.conf"))
    yield r
    r.stop()


def admin_log(realm):
    with open(os.path.join(realm.dir, "admin.log")) as f:
        return f.read()


def java(realm, classes, *args):
    return [shutil.which("java"), "-Djava.security.krb5.conf=%s" % realm.java_conf,
            "-Dsun.security.krb5.disableReferrals=true", "-cp", classes, *args]


@pytest.fixture
def probe(realm, probe_classes):
    """Runs one scenario; returns its checks as a dict and the whole output."""
    def run(port, scenario, service, client, *extra):
        res = subprocess.run(
            java(realm, probe_classes, "GssRpcProbe", str(port), scenario, service, client,
                 realm.keytabs[client], *extra),
            capture_output=True, text=True, timeout=300)
        out = res.stdout + res.stderr
        assert res.returncode == 0, out
        checks = dict(line.split(": ", 1) for line in res.stdout.splitlines() if ": " in line)
        return checks, out
    return run
