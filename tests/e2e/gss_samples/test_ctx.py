"""ctxclient and ctxserver against a realm of our own ticketsrvd: context establishment with and
without SPNEGO, wrapped, encrypted and MIC'd messages, unauthenticated conversations, repeated
connections, export and import, the legacy framing, inetd mode and the exit statuses."""

import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", ".."))

from harness.fullrealm import have_full_realm, host_realm, program  # noqa: E402
from harness.realm import free_ports, have_programs  # noqa: E402

REALM = "TEST.REALM"
HOST = socket.gethostname().lower()
SERVICE = "sample@" + HOST
ALICE = "alice@" + REALM
PW = "Alice-pw-1"

pytestmark = pytest.mark.skipif(
    not (have_full_realm() and have_programs("tktobtain", "ctxclient", "ctxserver")),
    reason="the GSS samples or the realm programs are not built")


def output_until(server, done, timeout=60):
    """The server's standard output once done(output so far) holds (or the timeout passed), the
    server then killed: the server prints after the client has already ended."""
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(iter(server.stdout.readline, "")),
                              daemon=True)
    reader.start()
    deadline = time.monotonic() + timeout
    while not done("".join(lines)) and time.monotonic() < deadline:
        time.sleep(0.05)
    server.kill()
    reader.join(10)
    server.communicate()
    return "".join(lines)


class Ctx:
    def __init__(self, base):
        self.keytab = os.path.join(str(base), "sample.keytab")
        self.realm = host_realm(os.path.join(str(base), "realm"), {"alice": PW}, "sample",
                                self.keytab)
        self.realm.run("tktobtain", "alice", input=PW + "\n")
        self.servers = []

    def env(self, **extra):
        env = self.realm.env
        env.update(extra)
        return env

    def server(self, *args, stdin=None):
        (port,) = free_ports(1)
        proc = subprocess.Popen([program("ctxserver"), "-port", str(port), "-keytab", self.keytab,
                                 *args, SERVICE], stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.env(),
                                cwd=self.realm.dir)
        assert proc.stderr.readline() == "starting...\n"
        self.servers.append(proc)
        return proc, port

    def client(self, port, *args, msg="hello", env=None):
        return subprocess.run([program("ctxclient"), "-port", str(port), *args, HOST, SERVICE, msg],
                              capture_output=True, text=True, env=self.env(**(env or {})),
                              cwd=self.realm.dir, timeout=60)

    def stop(self):
        for p in self.servers:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.realm.stop()


@pytest.fixture(scope="module")
def c(tmp_path_factory):
    ctx = Ctx(tmp_path_factory.mktemp("ctx"))
    yield ctx
    ctx.stop()


def finish(proc):
    out, err = proc.communicate(timeout=30)
    return proc.returncode, out, err


def test_context_and_messages(c):
    server, port = c.server("-once", "-verbose")
    res = c.client(port, "-mcount", "2")
    status, out, err = finish(server)
    assert res.returncode == 0, res.stdout + res.stderr
    lines = res.stdout.splitlines()
    assert re.fullmatch(r"Sending init_sec_context token \(size=\d+\)\.\.\.continue needed\.\.\.", lines[0])
    assert "context flag: GSS_C_MUTUAL_FLAG" in lines
    assert "context flag: GSS_C_REPLAY_FLAG" in lines
    assert "context flag: GSS_C_CONF_FLAG " in lines and "context flag: GSS_C_INTEG_FLAG " in lines
    assert any(re.fullmatch(r'"%s" to "sample/%s@%s", lifetime \d+, flags [0-9a-f]+, '
                            r'locally initiated, open' % (ALICE, HOST, REALM), line) for line in lines), lines
    assert any(line.startswith("Name type of source name is ") for line in lines)
    assert any(re.fullmatch(r"Mechanism \{ 1 2 840 113554 1 2 2 \} supports \d+ names", line)
               for line in lines), lines
    assert lines.count("Signature verified.") == 2
    assert status == 0, err
    assert 'Accepted connection: "%s"\n' % ALICE in out
    assert out.count('Received message: "hello"\n') == 2
    assert "Accepted connection using mechanism OID { 1 2 840 113554 1 2 2 }.\n" in out
    assert "NOOP token\n" in out
    assert "localname: alice\n" in out


def test_flag_combinations(c):
    server, port = c.server("-verbose")
    cases = [
        (["-nm"], "Response received.", 0x64),
        (["-nw"], "Signature verified.", 0xC4),
        (["-nx"], "Signature verified.", 0xA4),
        (["-nw", "-nx", "-nm"], "Response received.", 0x04),
        (["-spnego"], "Signature verified.", 0xE4),
        (["-spnego", "-mech", "1.2.840.113554.1.2.2", "-user", "alice"], "Signature verified.",
         0xE4),
        (["-user", "alice", "-pass", PW], "Signature verified.", 0xE4),
        (["-mech", "{ 1 2 840 113554 1 2 2 }", "-seq"], "Signature verified.", 0xE4),
        (["-na"], "Response received.", 0x04),
    ]
    for args, last, flags in cases:
        res = c.client(port, *args)
        assert res.returncode == 0, (args, res.stdout + res.stderr)
        assert res.stdout.splitlines()[-1] == last, args
    # Negotiation mechanisms are set on credentials: without any, that fails.
    res = c.client(port, "-spnego", "-mech", "1.2.840.113554.1.2.2")
    assert res.returncode == 1
    assert res.stdout.startswith("GSS-API error setting neg mechs: ")
    tokens = ["Message token (flags=%d):\n" % flags for _, _, flags in cases]
    out = output_until(server, lambda o: all(t in o for t in tokens) and
                       "Accepted unauthenticated connection.\n" in o)
    for _, _, flags in cases:
        assert "Message token (flags=%d):\n" % flags in out
    # SPNEGO's initial token names its own mechanism; the context reports the negotiated one.
    assert "06 06 2b 06 01 05 05 02" in out
    assert out.count("Accepted unauthenticated connection.\n") >= 1


def test_repeated_connections_and_export(c):
    server, port = c.server("-verbose", "-export")
    res = c.client(port, "-q", "-ccount", "3", "-mcount", "0")
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout == ""
    out = output_until(server, lambda o: o.count("Importing context:") >= 9)
    assert out.count('Accepted connection: "%s"\n' % ALICE) == 3
    assert len(re.findall(r"Exported context: \d+ bytes, +\d+\.\d{4} seconds\n", out)) == 9
    assert out.count("Importing context:") == 9
    # A message after export and import still verifies.
    server, port = c.server("-once", "-export")
    res = c.client(port, "-q")
    assert res.returncode == 0, res.stdout + res.stderr
    assert finish(server)[0] == 0


def test_message_from_file_and_binary_dump(c):
    path = os.path.join(c.realm.dir, "msg.bin")
    with open(path, "wb") as f:
        f.write(b"\x01\x02binary")
    server, port = c.server("-once")
    res = c.client(port, "-q", "-f", msg=path)
    status, out, _ = finish(server)
    assert res.returncode == 0
    assert "Received message: \n01 02 62 69 6e 61 72 79 \n" in out
    server, port = c.server("-once")
    res = c.client(port, "-q", "-na", msg="")
    status, out, _ = finish(server)
    assert res.returncode == 0 and status == 0
    assert 'Received message: ""\n' in out


def test_legacy_framing_is_refused(c):
    server, port = c.server("-once")
    res = c.client(port, "-v1")
    status, out, _ = finish(server)
    assert res.returncode == 1
    assert "Expected NOOP token, got 0 token instead\n" in out


def test_raw_framing(c):
    """The wire form of the framing, spoken by hand."""
    server, port = c.server("-once")
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"\x01\x00\x00\x00\x00")               # unauthenticated conversation
        s.sendall(b"\x24" + struct.pack(">I", 2) + b"hi")  # data + wrapped without a context
        assert s.recv(10) == b""
    status, out, _ = finish(server)
    assert "Accepted unauthenticated connection.\n" in out
    assert "Unauthenticated client requested authenticated services!\n" in out
    server, port = c.server("-once")
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"\x01\x00\x00\x00\x00")
        s.sendall(b"\x04" + struct.pack(">I", 5) + b"plain")
        reply = b""
        while len(reply) < 5:
            chunk = s.recv(5 - len(reply))
            assert chunk
            reply += chunk
        assert reply == b"\x01\x00\x00\x00\x00"             # the empty NOOP reply
        s.sendall(b"\x01\x00\x00\x00\x00")
    status, out, _ = finish(server)
    assert 'Received message: "plain"\n' in out
    server, port = c.server("-once")
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"\x02\x00\x00\x00\x00")
    status, out, _ = finish(server)
    assert "Expected NOOP token, got 2 token instead\n" in out


def test_logfile(c):
    log = os.path.join(c.realm.dir, "ctxserver.log")
    server, port = c.server("-once", "-logfile", log)
    assert c.client(port, "-q").returncode == 0
    status, out, _ = finish(server)
    assert out == 'localname: alice\nAccepted connection: "%s"\n' % ALICE
    with open(log) as f:
        assert 'Received message: "hello"\n' in f.read()
    server, port = c.server("-once", "-logfile", "/dev/null")
    assert c.client(port, "-q").returncode == 0
    status, out, _ = finish(server)
    assert out == 'localname: alice\nAccepted connection: "%s"\n' % ALICE


def test_inetd_mode(c):
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    port = lst.getsockname()[1]
    client = subprocess.Popen([program("ctxclient"), "-port", str(port), "-q", HOST, SERVICE, "in"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=c.env())
    conn, _ = lst.accept()
    log = os.path.join(c.realm.dir, "inetd.log")
    res = subprocess.run([program("ctxserver"), "-inetd", "-keytab", c.keytab, "-logfile", log,
                          SERVICE], stdin=conn, capture_output=True, text=True, env=c.env(),
                         timeout=60)
    conn.close()
    lst.close()
    cout, cerr = client.communicate(timeout=30)
    assert client.returncode == 0, cerr
    assert res.returncode == 0
    assert res.stdout == "" and res.stderr == ""
    with open(log) as f:
        assert 'Received message: "in"\n' in f.read()


def test_exit_statuses(c):
    (port,) = free_ports(1)
    res = c.client(port)
    assert res.returncode == 1
    assert "connecting to server" in res.stderr
    for args in ([], ["-port"], ["-ccount", "0", "h", "s", "m"], ["-mcount", "-1", "h", "s", "m"],
                 ["h", "s"], [HOST, "-q", "s", "m"]):
        res = subprocess.run([program("ctxclient"), *args], capture_output=True, text=True,
                             env=c.env(), timeout=30)
        assert res.returncode == 1, args
        assert res.stderr.startswith("Usage: ctxclient [-port port]"), args
    for args in ([], ["-port"], ["a", "b"], ["-x"]):
        res = subprocess.run([program("ctxserver"), *args], capture_output=True, text=True,
                             env=c.env(), timeout=30)
        assert res.returncode == 1, args
        assert res.stderr.startswith("Usage: ctxserver [-port port] [-verbose] [-once]\n"), args
    # No key for the service: the credentials cannot be acquired.
    empty = os.path.join(c.realm.dir, "none.keytab")
    res = subprocess.run([program("ctxserver"), "-keytab", empty, "nokey@" + HOST],
                         capture_output=True, text=True, env=c.env(), timeout=30)
    assert res.returncode == 255
    assert "GSS-API error acquiring credentials: " in res.stdout
    res = subprocess.run([program("ctxserver"), "-logfile", "/nonexistent/dir/log", SERVICE],
                         capture_output=True, text=True, env=c.env(), timeout=30)
    assert res.returncode == 1
    assert res.stderr.startswith("/nonexistent/dir/log: ")
    # An unknown service on the client's side fails the connection.
    server, port = c.server("-once")
    res = subprocess.run([program("ctxclient"), "-port", str(port), HOST, "nosuch@" + HOST, "m"],
                         capture_output=True, text=True, env=c.env(), timeout=60)
    assert res.returncode == 1
    assert "GSS-API error initializing context: " in res.stdout
    server.kill()
    server.wait()
