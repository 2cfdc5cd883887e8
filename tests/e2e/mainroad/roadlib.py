"""Helpers of the main-road suite: its realms, clients over one transport, sentinels on the other
protocol, and the listing parser of tktshow."""

import os
import re
import socket
import sys
import threading

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

from harness.fullrealm import FullRealm, cross_realms, have_full_realm  # noqa: E402,F401
from harness.realm import SOURCE_DIR, free_ports, have_programs  # noqa: E402


def needs(*names):
    missing = [n for n in names if not have_programs(n)]
    return pytest.mark.skipif(bool(missing), reason="%s not built" % " ".join(missing))


def kdc_serves_tgs():
    """Whether ticketsrvd hands ticket-granting requests to a road (it drops them otherwise)."""
    try:
        with open(os.path.join(SOURCE_DIR, "kdc", "dispatch.cc")) as f:
            return "process_tgs_req" in f.read()
    except OSError:
        return False


needs_tgs = pytest.mark.skipif(
    not kdc_serves_tgs(), reason="ticketsrvd's TGS road is not built yet (TGS-REQs are dropped)")
needs_realm = pytest.mark.skipif(not have_full_realm(),
                                 reason="storetool, regctl.local or ticketsrvd not built")

USER_PASSWORD = "Alice-0f-the-road"
# Users with keys of one enctype only.
ENCTYPE_USERS = {"u-aes128": "aes128-cts-hmac-sha1-96", "u-sha384": "aes256-cts-hmac-sha384-192",
                 "u-sha256": "aes128-cts-hmac-sha256-128"}
PREAUTH_PASSWORD = "B0b-needs-preauth"


class Sentinel:
    """A socket on the protocol a client must not use; counts what reaches it."""

    def __init__(self, port, kind):
        self.hits = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp"
                                  else socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        if kind == "tcp":
            self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.kind = kind
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                if self.kind == "udp":
                    self.sock.recvfrom(70000)
                else:
                    conn, _ = self.sock.accept()
                    conn.close()
                self.hits += 1
            except (socket.timeout, OSError):
                continue

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()


class RoadRealm(FullRealm):
    """A FullRealm whose KDC takes UDP on kdc_port and TCP on tcp_port only."""

    def __init__(self, directory, name, **kw):
        self.tcp_port = None
        super().__init__(directory, name=name, **kw)
        taken = {self.kdc_port, self.admin_port, self.kpasswd_port, self.iprop_port}
        while self.tcp_port is None or self.tcp_port in taken:
            self.tcp_port = free_ports(1)[0]
        self.write_config()

    def write_config(self, **kw):
        super().write_config(**kw)
        if self.tcp_port is None:
            return
        with open(self.kdc_profile) as f:
            text = f.read()
        text = text.replace("kdc_tcp_ports = %d\n" % self.kdc_port,
                            "kdc_tcp_ports = %d\n" % self.tcp_port)
        text = text.replace("[realms]\n    %s = {\n" % self.name,
                            "[realms]\n    %s = {\n        max_renewable_life = 7d\n" % self.name)
        with open(self.kdc_profile, "w") as f:
            f.write(text)
        # A second client configuration: the TCP port, and TCP before UDP for every message.
        with open(self.config) as f:
            text = f.read()
        for r in [self] + self.peers:
            text = text.replace("kdc = %s:%d\n" % (r.kdc_host, r.kdc_port),
                                "kdc = %s:%d\n" % (r.kdc_host, getattr(r, "tcp_port", r.kdc_port)))
        text = text.replace("[libdefaults]\n", "[libdefaults]\n    udp_preference_limit = 1\n", 1)
        with open(self.config + ".tcp", "w") as f:
            f.write(text)

    def client_env(self, transport):
        env = self.env
        if transport == "tcp":
            env["RIV5_CONFIG"] = self.config + ".tcp"
        return env


class Client:
    """The credential tools of one realm over one transport, with their own cache."""

    def __init__(self, realm, transport, cache):
        self.realm = realm
        self.transport = transport
        self.cache = cache
        self.env = realm.client_env(transport)
        self.env["RIV5CCNAME"] = "FILE:" + cache

    def run(self, name, *args, input=None, check=True):
        import subprocess
        from harness.realm import program
        res = subprocess.run([program(name), *args], input=input, capture_output=True, text=True,
                             env=self.env, cwd=self.realm.dir, timeout=120)
        if check and res.returncode != 0:
            raise AssertionError("%s %s exited %d\nstdout:\n%s\nstderr:\n%s" % (
                name, " ".join(args), res.returncode, res.stdout, res.stderr))
        return res

    def spawn(self, name, *args):
        import pexpect
        from harness.realm import program
        return pexpect.spawn(program(name), list(args), env=self.env, cwd=self.realm.dir,
                             timeout=60, encoding="utf-8")

    def listing(self):
        """tktshow -e -f of the client's cache, parsed: {service: {flags, etypes, renew}}."""
        return parse_tktshow(self.run("tktshow", "-e", "-f").stdout)


def parse_tktshow(text):
    out = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"^(\S+ \S+)\s+(\S+ \S+)\s+(\S+)$", line)
        if m and not line.startswith("Valid starting"):
            current = {"start": m.group(1), "end": m.group(2), "flags": "", "etypes": None,
                       "renew": None}
            out[m.group(3)] = current
            continue
        if current is None or not line.startswith("\t"):
            continue
        m = re.search(r"renew until (\S+ \S+)", line)
        if m:
            current["renew"] = m.group(1)
        m = re.search(r"Flags: ([A-Za-z]+)", line)
        if m:
            current["flags"] = m.group(1)
        m = re.search(r"Etype \(skey, tkt\): ([\w-]+), ([\w-]+)", line)
        if m:
            current["etypes"] = (m.group(1), m.group(2))
    return out


def setup_principals(r, svc_host):
    r.addprinc("alice", password=USER_PASSWORD)
    r.addprinc("bob", password=PREAUTH_PASSWORD, options="+requires_preauth")
    svc = "host/%s" % svc_host
    r.addprinc(svc)
    keytab = os.path.join(r.dir, "service.keytab")
    r.ktadd(svc, keytab)
    for name in ("alice", "bob", "krbtgt/%s" % r.name, svc):
        r.admin('modprinc -maxrenewlife "7 days" %s' % name)
    r.service, r.service_keytab = svc + "@" + r.name, keytab
    for name, enctype in ENCTYPE_USERS.items():
        r.addprinc(name, password=USER_PASSWORD, enctypes=[enctype + ":normal"])



def sentinel_for(realm, transport):
    """The socket that must stay untouched while clients of this transport run."""
    if transport == "udp":
        return Sentinel(realm.kdc_port, "tcp")
    return Sentinel(realm.tcp_port, "udp")
