"""RPCSEC_GSS between our server side and our authgss client over TCP, with tickets from our
ticketsrvd: each service, the privacy requirement, replays and calls below the window, tampered
bodies and verifiers, expiry with a new context, the bounded context table and DESTROY."""

import os
import socket
import struct
import subprocess
import threading
import time

import pytest

from harness.fullrealm import FullRealm, have_full_realm
from harness.realm import have_programs, program

pytestmark = pytest.mark.skipif(
    not (have_full_realm() and have_programs("rpcgss_testsrv", "rpcgss_testclnt", "tktobtain")),
    reason="the RPCSEC_GSS test programs are not built")

TARGET = "testsvc@localhost"


class GssRealm:
    def __init__(self, base):
        self.realm = FullRealm(os.path.join(str(base), "realm"))
        r = self.realm
        r.create()
        r.addprinc("testsvc/localhost")
        r.admin('modprinc -maxlife "6 seconds" testsvc/localhost')
        self.server_kt = os.path.join(r.dir, "server.keytab")
        r.ktadd("testsvc/localhost", self.server_kt)
        r.addprinc("alice")
        self.alice_kt = os.path.join(r.dir, "alice.keytab")
        r.ktadd("alice", self.alice_kt)
        r.start_kdc()
        r.run("tktobtain", "-k", "-t", self.alice_kt, "alice")
        env = dict(r.env, RPCGSS_KEYTAB="FILE:" + self.server_kt)
        self.log = open(os.path.join(r.dir, "server.err"), "w")
        self.server = subprocess.Popen([program("rpcgss_testsrv")], stdout=subprocess.PIPE,
                                       stderr=self.log, env=env, text=True)
        line = self.server.stdout.readline().split()
        assert line[0] == "ready", line
        self.port = int(line[1])

    def client(self, *args, port=None, timeout=120):
        res = subprocess.run([program("rpcgss_testclnt"), str(port or self.port), TARGET, *args],
                             capture_output=True, text=True, env=self.realm.env, timeout=timeout)
        return res.stdout.splitlines(), res.returncode

    def server_log(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def stop(self):
        self.server.kill()
        self.server.wait()
        self.log.close()
        self.realm.stop()


@pytest.fixture(scope="module")
def gss(tmp_path_factory):
    g = GssRealm(tmp_path_factory.mktemp("rpcgss"))
    yield g
    g.stop()


def test_each_service_round_trips(gss):
    out, rc = gss.client("services")
    assert rc == 0 and out == ["echo hello"] * 3


def test_privacy_required_program_refuses_integrity(gss):
    out, rc = gss.client("weak")
    assert rc == 0
    assert out == ["echo: RPC: Authentication error; why = AUTH_TOOWEAK"]
    assert "miscerr: RPCSEC_GSS call without privacy" in gss.server_log()


class Relay:
    """Relays one connection record by record (RFC 5531 record marking) and lets a test keep,
    replay or change the client's records and count the server's replies."""

    def __init__(self, target, change=None):
        self.target, self.change = target, change or (lambda i, r: r)
        self.kept = {}
        self.replies = 0
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        threading.Thread(target=self.run, daemon=True).start()

    @staticmethod
    def records(sock):
        buf = b""
        while True:
            data = sock.recv(65536)
            if not data:
                return
            buf += data
            while len(buf) >= 4:
                (h,) = struct.unpack(">I", buf[:4])
                n = h & 0x7FFFFFFF
                if len(buf) < 4 + n:
                    break
                yield buf[:4 + n]
                buf = buf[4 + n:]

    def run(self):
        c, _ = self.lsock.accept()
        self.server = socket.create_connection(("127.0.0.1", self.target))
        threading.Thread(target=self.back, args=(c,), daemon=True).start()
        for i, rec in enumerate(self.records(c)):
            self.kept[i] = rec
            out = self.change(i, rec)
            for r in out if isinstance(out, list) else [out]:
                self.server.sendall(r)
        self.server.shutdown(socket.SHUT_WR)

    def back(self, c):
        for rec in self.records(self.server):
            self.replies += 1
            c.sendall(rec)
        c.close()

def test_replay_and_below_window_get_no_reply(gss):
    # Records: 0 INIT, 1..200 the data calls, 201 DESTROY. Record 3 goes twice (a replay), and
    # just before DESTROY record 1 goes again, now below the window: neither is answered.
    relay = None

    def change(i, rec):
        if i == 3:
            return [rec, rec]
        if i == 201:
            return [relay.kept[1], rec]
        return rec

    relay = Relay(gss.port, change)
    out, rc = gss.client("calls", "200", "integrity", port=relay.port)
    assert rc == 0 and len(out) == 200 and all(l.startswith("echo m") for l in out)
    # INIT, 200 calls and DESTROY: nothing more (the relay may still be passing the last on).
    deadline = time.monotonic() + 30
    while relay.replies < 202 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    assert relay.replies == 202


@pytest.mark.parametrize("svc", ["integrity", "privacy"])
def test_tampered_body_is_refused(gss, svc):
    def change(i, rec):
        if i != 1:
            return rec
        b = bytearray(rec)
        b[-2] ^= 1
        return bytes(b)

    relay = Relay(gss.port, change)
    out, rc = gss.client("calls", "1", svc, port=relay.port)
    assert out == ["echo: RPC: Server can't decode arguments"]


def test_tampered_header_fails_the_verifier_and_the_client_starts_again(gss):
    # The procedure number changed after the verifier was made: CTXPROBLEM, reported to the
    # server's hook; the client establishes a new context and its call then goes through.
    def change(i, rec):
        if i != 1:
            return rec
        b = bytearray(rec)
        b[4 + 20 + 3] ^= 3  # procedure 1 becomes 2
        return bytes(b)

    relay = Relay(gss.port, change)
    out, rc = gss.client("calls", "1", "privacy", port=relay.port)
    assert out == ["echo m0"]
    assert "badverf: proc 2" in gss.server_log()


def test_expired_context_gets_a_new_one(gss):
    out, rc = gss.client("sleep-call", "8", timeout=60)
    assert rc == 0 and out == ["echo before", "echo after"], out


def test_destroy_frees_the_entry(gss):
    out, _ = gss.client("contexts")
    base = int(out[0].split()[1])
    out, _ = gss.client("many", "5")
    assert out == ["contexts %d" % base]


def test_more_contexts_than_the_table_evicts_the_oldest(gss):
    out, rc = gss.client("evict", "1024", timeout=300)
    assert rc == 0, out
    assert out[0] == "echo first"
    assert out[1] == "contexts 1024"
    assert out[2] == "echo again"
    assert out[3] == "contexts 1024"
