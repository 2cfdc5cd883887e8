"""The GSS-API interoperability suite: a realm GSS.TEST made with storetool and regctl.local and
served by our ticketsrvd; our library (riv5gsspeer) against the JDK's org.ietf.jgss, gokrb5's
gssapi token types and impacket's GSS-API module."""

import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

from harness.fullrealm import FullRealm, have_full_realm  # noqa: E402
from harness.jdk import compile_java  # noqa: E402
from harness.realm import free_ports, have_programs, program  # noqa: E402
from harness.gokrb5 import build_go_peer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REALM = "GSS.TEST"
ALICE_PW = "Alice-gss-pw1"
SERVICE = "gss/svc.gss.test@" + REALM
OTHER = "gss2/svc.gss.test@" + REALM
SERVICE_KEYS = ["aes256-cts-hmac-sha1-96:normal", "aes128-cts-hmac-sha1-96:normal",
                "rc4-hmac:normal", "des3-cbc-sha1:normal"]
ENCTYPES = {"aes256": "aes256-cts-hmac-sha1-96", "aes128": "aes128-cts-hmac-sha1-96",
            "rc4": "rc4-hmac", "des3": "des3-cbc-sha1"}


def config_for(realm, path, enctype=None, java=False):
    """A library configuration naming the realm's KDC, asking for session keys of one enctype."""
    extra = "    forwardable = true\n"
    if enctype:
        # Ticket-granting tickets of the AES types; service tickets with the session key asked for.
        extra += "    default_tgs_enctypes = %s\n" % ENCTYPES[enctype]
        extra += "    default_tkt_enctypes = %s %s\n" % (ENCTYPES["aes256"], ENCTYPES["aes128"])
        extra += "    permitted_enctypes = %s\n" % " ".join(ENCTYPES.values())
        if enctype in ("rc4", "des3") or java:
            extra += "    allow_weak_crypto = true\n"
    with open(path, "w") as f:
        f.write("[libdefaults]\n    default_realm = %s\n    dns_lookup_kdc = false\n"
                "    dns_lookup_realm = false\n    rdns = false\n%s"
                "\n[realms]\n    %s = {\n        kdc = 127.0.0.1:%d\n    }\n"
                "\n[domain_realm]\n    .gss.test = %s\n"
                % (REALM, extra, REALM, realm.kdc_port, REALM))
    return path


@pytest.fixture(scope="session")
def realm(tmp_path_factory):
    if not have_full_realm() or not have_programs("riv5gsspeer", "tktobtain"):
        pytest.skip("storetool, regctl.local, ticketsrvd, tktobtain or riv5gsspeer not built")
    r = FullRealm(tmp_path_factory.mktemp("gss") / "realm", name=REALM,
                  libdefaults="    permitted_enctypes = DEFAULT rc4 des3-cbc-sha1\n")
    r.create()
    r.addprinc("alice", password=ALICE_PW)
    r.addprinc(SERVICE, enctypes=SERVICE_KEYS)
    r.addprinc(OTHER)
    r.keytab = os.path.join(r.dir, "service.keytab")
    r.ktadd(SERVICE, r.keytab, enctypes=SERVICE_KEYS)
    r.start_kdc()
    r.confs = {}
    for e in list(ENCTYPES) + [None]:
        r.confs[e] = config_for(r, os.path.join(r.dir, "lib-%s.conf" % e), e)
        r.confs[("java", e)] = config_for(r, os.path.join(r.dir, "java-%s.conf" % e), e, True)
    yield r
    r.stop()


class Ours:
    """riv5gsspeer runs with one enctype's configuration and a cache of alice's forwardable TGT."""

    def __init__(self, realm, tmp_path, enctype):
        self.realm, self.enctype = realm, enctype
        self.cache = str(tmp_path / ("cc-%s" % enctype))
        self.env = dict(realm.env)
        self.env["RIV5_CONFIG"] = realm.confs[enctype]
        self.env["RIV5CCNAME"] = "FILE:" + self.cache
        self.env["RIV5_KTNAME"] = "FILE:" + realm.keytab
        self.env["RIV5RCACHEDIR"] = str(tmp_path)

    def obtain_tickets(self):
        subprocess.run([program("tktobtain"), "-f", "alice"], input=ALICE_PW + "\n", env=self.env,
                       capture_output=True, text=True, check=True, timeout=60)

    def start(self, *args):
        return subprocess.Popen([program("riv5gsspeer"), *args], env=self.env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run(self, *args, check=True, peer=None):
        p = subprocess.run([program("riv5gsspeer"), *args], env=self.env, capture_output=True,
                           text=True, timeout=60)
        if check:
            assert p.returncode == 0, p.stdout + p.stderr + peer_output(p, peer)
        return p


@pytest.fixture
def ours(realm, tmp_path):
    def make(enctype):
        return Ours(realm, tmp_path, enctype)
    return make


def wait_listening(proc):
    line = proc.stdout.readline()
    assert line.strip() == "listening", line + proc.stderr.read()


def peer_output(proc, peer):
    """When proc failed, what its peer (the other side of the connection, a process still
    running or not) printed; the peer is ended if it has not ended within a few seconds. A side
    that hits end-of-file only shows that the other one gave up: why is on the other side."""
    if proc.returncode == 0 or peer is None:
        return ""
    try:
        out, err = peer.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        peer.kill()
        out, err = peer.communicate()
    return "\n---- its peer (status %s):\n%s%s" % (peer.returncode, out, err)


def finish(proc, timeout=120, peer=None):
    """proc's output once it has ended with status 0 (with its peer's output when it fails)."""
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, out + err + peer_output(proc, peer)
    return out


@pytest.fixture(scope="session")
def java_classes(tmp_path_factory):
    return compile_java(tmp_path_factory.mktemp("jdk"), os.path.join(HERE, "GssPeer.java"),
                        os.path.join(HERE, "..", "peers", "LoginPeer.java"))


@pytest.fixture
def java(realm, java_classes):
    def start(enctype, *args):
        return subprocess.Popen(
            [shutil.which("java"), "-Djava.security.krb5.conf=%s" % realm.confs[("java", enctype)],
             "-Dsun.security.krb5.disableReferrals=true", "-cp", java_classes, "GssPeer", *args],
            text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return start


@pytest.fixture(scope="session")
def gopeer(tmp_path_factory):
    out = build_go_peer(tmp_path_factory, os.path.join(HERE, "gssgopeer.go"), "gssapi")

    def run(*args, env=None, check=True):
        p = subprocess.run([str(out), *args], capture_output=True, text=True, timeout=120,
                           env=env)
        if check:
            assert p.returncode == 0, p.stdout + p.stderr
        return p
    return run


def port():
    return free_ports(1)[0]
