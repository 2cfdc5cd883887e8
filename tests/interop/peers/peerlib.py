"""Helpers of the peer suite: its realm's principals, the recording relay in front of its KDC,
the peers' configuration files and our own tools run against the relay."""

import os
import socket
import struct
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

from harness.fullrealm import FullRealm, have_full_realm  # noqa: E402
from harness.realm import BUILD_DIR, SOURCE_DIR, free_ports, have_programs, program  # noqa: E402
from harness.streams import read_exact  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REALM = "PEER.TEST"
GOPATH = "/usr/share/gocode"

# Principals of the realm: name -> (password or None for random keys, key/salt list or None).
PASSWORDS = {
    "alice": "Alice-peer-pw1",
    "pre": "Pre-auth-pw2",
    "a128": "Aes128-only-pw3",
    "sha2": "Aes-sha2-only-pw4",
    "sha2b": "Aes128-sha2-only-pw6",
    "rc4u": "Rc4-only-pw5",
}
PRINCIPALS = {
    "alice": ("alice", None, ""),
    "pre": ("pre", None, "+requires_preauth"),
    "a128": ("a128", ["aes128-cts-hmac-sha1-96:normal"], "+requires_preauth"),
    "sha2": ("sha2", ["aes256-cts-hmac-sha384-192:normal"], "+requires_preauth"),
    "sha2b": ("sha2b", ["aes128-cts-hmac-sha256-128:normal"], "+requires_preauth"),
    "rc4u": ("rc4u", ["rc4-hmac:normal"], ""),
}
SERVICE = "host/svc.peer.test"
SESSION_ENCTYPES = ["aes256-cts-hmac-sha1-96", "aes128-cts-hmac-sha1-96",
                    "aes256-cts-hmac-sha384-192", "aes128-cts-hmac-sha256-128", "rc4-hmac"]
# Every (peer, enctype) pair the suite cannot exercise, with the reason; reported in the matrix.
NOT_EXERCISED = {
    ("impacket", "aes128-sha2"): "impacket's crypto has no aes-sha2 enctypes",
    ("impacket", "aes256-sha2"): "impacket's crypto has no aes-sha2 enctypes",
}
MATRIX = {}
ENCTYPE_NAMES = {17: "aes128-sha1", 18: "aes256-sha1", 19: "aes128-sha2", 20: "aes256-sha2",
                 23: "rc4"}


def kdc_serves_tgs():
    try:
        with open(os.path.join(SOURCE_DIR, "kdc", "dispatch.cc")) as f:
            return "process_tgs_req" in f.read()
    except OSError:
        return False


TGS_REASON = "ticketsrvd's TGS road is not built yet (TGS-REQs are dropped)"
needs_tgs = pytest.mark.skipif(not kdc_serves_tgs(), reason=TGS_REASON)
needs_realm = pytest.mark.skipif(not have_full_realm(),
                                 reason="storetool, regctl.local or ticketsrvd not built")


def needs(*names):
    missing = [n for n in names if not have_programs(n)]
    return pytest.mark.skipif(bool(missing), reason="%s not built" % " ".join(missing))


# ---- the recording relay -------------------------------------------------------------------

class Relay:
    """Forwards KDC messages from a loopback port to the KDC's port, keeping every reply."""

    def __init__(self, kdc_port):
        self.kdc_port = kdc_port
        self.port = free_ports(1)[0]
        self.replies = []  # (test id, transport, reply bytes)
        self.current = "setup"
        self.lock = threading.Lock()
        self.stopping = False
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", self.port))
        self.udp.settimeout(0.2)
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", self.port))
        self.tcp.listen(16)
        self.tcp.settimeout(0.2)
        self.threads = [threading.Thread(target=self._udp_loop, daemon=True),
                        threading.Thread(target=self._tcp_loop, daemon=True)]
        for t in self.threads:
            t.start()

    def _keep(self, transport, data):
        with self.lock:
            self.replies.append((self.current, transport, bytes(data)))

    def _udp_loop(self):
        while not self.stopping:
            try:
                data, peer = self.udp.recvfrom(70000)
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._udp_one, args=(data, peer), daemon=True).start()

    def _udp_one(self, data, peer):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as up:
            up.settimeout(15)
            up.sendto(data, ("127.0.0.1", self.kdc_port))
            try:
                reply = up.recv(70000)
            except OSError:
                return  # the KDC dropped the request; so does the relay
        self._keep("udp", reply)
        try:
            self.udp.sendto(reply, peer)
        except OSError:
            pass

    def _tcp_loop(self):
        while not self.stopping:
            try:
                conn, _ = self.tcp.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._tcp_one, args=(conn,), daemon=True).start()

    def _tcp_one(self, conn):
        conn.settimeout(30)
        try:
            with conn, socket.create_connection(("127.0.0.1", self.kdc_port), timeout=30) as up:
                while True:
                    head = read_exact(conn, 4)
                    req = read_exact(conn, struct.unpack(">I", head)[0])
                    up.sendall(head + req)
                    rhead = read_exact(up, 4)
                    reply = read_exact(up, struct.unpack(">I", rhead)[0])
                    self._keep("tcp", reply)
                    conn.sendall(rhead + reply)
        except (EOFError, OSError):
            return

    def close(self):
        self.stopping = True
        for t in self.threads:
            t.join(timeout=5)
        self.udp.close()
        self.tcp.close()


# ---- the realm -----------------------------------------------------------------------------

PEER_ENCTYPES = " ".join(["aes256-cts-hmac-sha1-96", "aes128-cts-hmac-sha1-96",
                          "aes256-cts-hmac-sha384-192", "aes128-cts-hmac-sha256-128"])


def peer_config(path, relay_port, tcp=False, enctypes=None):
    """A plain library configuration for the peers (and our tools): the relay as the KDC.
    With enctypes (a list text), the peers are told to offer exactly those."""
    extra = "    udp_preference_limit = 1\n" if tcp else ""
    if enctypes:
        extra += "".join("    %s = %s\n" % (k, enctypes) for k in (
            "default_tkt_enctypes", "default_tgs_enctypes", "permitted_enctypes"))
        if "rc4" in enctypes:
            extra += "    allow_weak_crypto = true\n"
    with open(path, "w") as f:
        f.write("[libdefaults]\n"
                "    default_realm = %s\n"
                "    dns_lookup_kdc = false\n"
                "    dns_lookup_realm = false\n"
                "    rdns = false\n"
                "%s"
                "\n[realms]\n"
                "    %s = {\n"
                "        kdc = 127.0.0.1:%d\n"
                "    }\n"
                "\n[domain_realm]\n"
                "    .peer.test = %s\n" % (REALM, extra, REALM, relay_port, REALM))


class PeerRealm(FullRealm):
    pass


def our_env(realm, cache, tcp=False):
    """Environment of our own tools talking to the KDC through the relay."""
    env = realm.env
    env["RIV5_CONFIG"] = realm.peer_conf_tcp if tcp else realm.peer_conf
    env["RIV5CCNAME"] = "FILE:" + str(cache)
    return env


def run_ours(realm, name, *args, cache, input=None, tcp=False, check=True):
    res = subprocess.run([program(name), *args], input=input, capture_output=True, text=True,
                         env=our_env(realm, cache, tcp), cwd=realm.dir, timeout=120)
    if check:
        assert res.returncode == 0, "%s %s: %s%s" % (name, args, res.stdout, res.stderr)
    return res


def enctype_name(n):
    return ENCTYPE_NAMES.get(n, str(n))


def replies_of(realm, nodeid):
    """The KDC replies the relay kept for one test, decoded with impacket's RFC 4120 schema:
    [(kind, decoded)] with kind "AS-REP", "TGS-REP" or "KRB-ERROR"."""
    from impacket.krb5.asn1 import AS_REP, KRB_ERROR, TGS_REP
    from pyasn1.codec.der import decoder
    kinds = {0x6B: ("AS-REP", AS_REP), 0x6D: ("TGS-REP", TGS_REP), 0x7E: ("KRB-ERROR", KRB_ERROR)}
    out = []
    with realm.relay.lock:
        mine = [r for t, _, r in realm.relay.replies if t == nodeid]
    for reply in mine:
        kind, spec = kinds[reply[0]]
        out.append((kind, decoder.decode(reply, asn1Spec=spec())[0]))
    return out


def as_rep_etypes(realm, nodeid):
    """The enc-part enctypes of the AS-REPs the KDC sent during one test."""
    return [int(rep["enc-part"]["etype"]) for kind, rep in replies_of(realm, nodeid)
            if kind == "AS-REP"]


def gss_ap_req(token):
    """The AP-REQ inside an initial Kerberos GSS token (RFC 1964 framing, TOK_ID 01 00)."""
    from pyasn1.codec.der import decoder
    from pyasn1.type import univ
    assert token[0] == 0x60
    # Skip the outer [APPLICATION 0] header, then the mechanism OID, then the token id.
    n = token[1]
    pos = 2 + ((n & 0x7F) if n & 0x80 else 0)
    oid, rest = decoder.decode(token[pos:], asn1Spec=univ.ObjectIdentifier())
    assert str(oid) == "1.2.840.113554.1.2.2"
    assert rest[:2] == b"\x01\x00"
    return bytes(rest[2:])
