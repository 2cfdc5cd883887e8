"""The protocol-library samples against a realm of our own ticketsrvd: user-to-user
(peerclient/peerserver), datagrams (dgramclient/dgramserver) and sendauth streams
(streamclient/streamserver, standalone and with the connection on standard input)."""

import os
import re
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", ".."))

from harness.fullrealm import have_full_realm, host_realm, program  # noqa: E402
from harness.realm import free_ports, have_programs  # noqa: E402

REALM = "TEST.REALM"
HOST = socket.gethostname().lower()
PW = {"alice": "Alice-pw-1", "bob": "Bob-pw-22"}
SAMPLES = ("peerclient", "peerserver", "dgramclient", "dgramserver", "streamclient",
           "streamserver")

pytestmark = pytest.mark.skipif(not (have_full_realm() and have_programs("tktobtain", *SAMPLES)),
                                reason="the samples or the realm programs are not built")


class Samples:
    def __init__(self, base):
        self.keytab = os.path.join(str(base), "sample.keytab")
        self.realm = host_realm(os.path.join(str(base), "realm"), PW, "sample", self.keytab)
        self.cache = {}
        for user, pw in PW.items():
            self.cache[user] = os.path.join(self.realm.dir, "cc.%s" % user)
            res = self.run(user, "tktobtain", user, input=pw + "\n")
            assert res.returncode == 0, res.stderr

    def env(self, user):
        env = self.realm.env
        env["RIV5CCNAME"] = "FILE:" + self.cache.get(user, os.path.join(self.realm.dir, "cc." + user))
        return env

    def run(self, user, name, *args, input=None, timeout=30):
        return subprocess.run([program(name), *args], input=input, capture_output=True, text=True,
                              env=self.env(user), cwd=self.realm.dir, timeout=timeout)

    def start(self, user, name, *args, stdin=None):
        return subprocess.Popen([program(name), *args], stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.env(user),
                                cwd=self.realm.dir)

    def retry(self, user, name, *args, refused, tries=100):
        """Runs a client until its server listens (refused: the text of a refused connect)."""
        for _ in range(tries):
            res = self.run(user, name, *args)
            if refused not in res.stderr:
                return res
            time.sleep(0.05)
        return res


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    samples = Samples(tmp_path_factory.mktemp("samples"))
    yield samples
    samples.realm.stop()


def finish(proc, timeout=30):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def test_user_to_user(s):
    (port,) = free_ports(1)
    server = s.start("bob", "peerserver", str(port))
    assert server.stdout.readline() == "Server started\n"
    res = s.retry("alice", "peerclient", HOST, "ignored", str(port),
                  refused="unable to connect")
    status, out, err = finish(server)
    assert res.returncode == 0, res.stderr
    assert res.stdout == ('server is named "bob@%s"\n'
                          'peer-client: server says "Hello, other end of connection.".\n' % REALM)
    m = re.fullmatch(r'peer-client: client principal is "alice@%s"\.\n'
                     r'peer-client: sending (\d+) bytes\n' % REALM, res.stderr)
    assert m, res.stderr
    assert status == 0, err
    m2 = re.fullmatch(r'peer-server: client principal is "alice@%s"\.\n'
                      r'peer-server: client ticket is (\d+) bytes\.\n' % REALM, out)
    assert m2, out
    # The client sent its name with the NUL and its ticket.
    assert int(m.group(1)) == int(m2.group(1)) + len("alice@" + REALM) + 1


def test_user_to_user_failures(s):
    (port,) = free_ports(1)
    for args in ([], ["a", "b", "c", "d"]):
        res = s.run("alice", "peerclient", *args)
        assert res.returncode == 1
        assert res.stderr == "usage: peer-client <hostname> [message [port]]\n"
    res = s.run("alice", "peerclient", HOST, "msg", str(port))
    assert res.returncode == 5
    assert 'peer-client: unable to connect to "%s"\n' % HOST in res.stderr
    assert "connecting to \"%s\" (127.0.0.1)." % HOST in res.stderr
    res = s.run("alice", "peerclient", HOST)
    assert res.returncode == 2
    assert res.stderr == 'peer-client: unknown service "peer-sample/tcp"\n'
    res = s.run("alice", "peerclient", "no-such-host.invalid", "m", str(port))
    assert res.returncode == 3
    # No credentials: nothing is sent.
    server = s.start("bob", "peerserver", str(port))
    assert server.stdout.readline() == "Server started\n"
    res = s.retry("nobody", "peerclient", HOST, "m", str(port), refused="unable to connect")
    assert res.returncode == 6
    assert "getting principal name" in res.stderr
    status, _, err = finish(server)
    assert status == 2 and "reading pname" in err


def dgram_pair(s, *client_args, server_args=(), user="alice"):
    (port,) = free_ports(1)
    server = s.start("bob", "dgramserver", "-p", str(port), "-S", s.keytab, *server_args)
    assert server.stdout.readline() == "starting...\n"
    res = s.run(user, "dgramclient", "-p", str(port), *client_args)
    return res, server


def test_datagrams(s):
    res, server = dgram_pair(s, "-m", "hello over udp", HOST)
    status, out, err = finish(server)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0] == "Got credentials for sample."
    assert re.fullmatch(r"Sent authentication data: \d+ bytes", lines[1])
    assert re.fullmatch(r"Sent checksummed message: \d+ bytes", lines[2])
    assert re.fullmatch(r"Sent encrypted message: \d+ bytes", lines[3])
    assert status == 0, err
    out = out.splitlines()
    assert re.fullmatch(r"Received \d+ bytes", out[0])
    assert out[1] == "Got authentication info from alice@%s" % REALM
    assert out[3] == "Safe message is: 'hello over udp'"
    assert out[5] == "Decrypted message is: 'hello over udp'"
    # -h and a host word together: the usage text, and the word is contacted.
    res, server = dgram_pair(s, "-h", "ignored-host.invalid", HOST)
    assert finish(server)[0] == 0
    assert res.returncode == 0
    assert res.stderr.startswith("usage: ")


def test_replayed_datagram_is_refused(s):
    """A relay keeps the client's datagrams; a second server that gets the same AP-REQ again
    refuses it as a replay."""
    (port,) = free_ports(1)
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind(("127.0.0.1", 0))
    relay.settimeout(10)
    res = s.run("alice", "dgramclient", "-p", str(relay.getsockname()[1]), "-m", "once", HOST)
    assert res.returncode == 0, res.stderr
    grams = [relay.recvfrom(2048)[0] for _ in range(3)]
    relay.close()

    def serve(grams):
        server = s.start("bob", "dgramserver", "-p", str(port), "-S", s.keytab)
        assert server.stdout.readline() == "starting...\n"
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for g in grams:
            out.sendto(g, ("127.0.0.1", port))
            time.sleep(0.05)
        out.close()
        return finish(server)

    # The first delivery is the original: the AP-REQ is accepted (the later datagrams come from
    # another address than the one bound in them, so they need not verify).
    status, out, err = serve(grams)
    assert "Got authentication info from alice@%s" % REALM in out, err
    status, out, err = serve(grams)
    assert status == 1
    assert "Got authentication info" not in out
    assert "while reading request" in err
    assert "replay" in err.lower(), err


def test_datagram_failures(s):
    res = s.run("alice", "dgramclient", "-x")
    assert res.returncode == 1
    assert res.stderr == "usage: %s [-p port] [-h host] [-m message] [-s service] [host]\n" % program("dgramclient")
    res = s.run("alice", "dgramclient")
    assert res.returncode == 1
    assert res.stderr.startswith("You must specify a hostname to contact.\n\n")
    res = s.run("nobody", "dgramclient", "-p", "9", HOST)
    assert res.returncode == 1 and "while preparing AP_REQ" in res.stderr
    res = s.run("alice", "dgramclient", "-p", "9", "-s", "nosuchservice", HOST)
    assert res.returncode == 1 and "while preparing AP_REQ" in res.stderr
    res = s.run("bob", "dgramserver", "-S", "NOSUCHTYPE:x")
    assert res.returncode == 2 and "while resolving keytab file NOSUCHTYPE:x" in res.stderr
    res = s.run("bob", "dgramserver", "-q")
    assert res.returncode == 1
    assert res.stderr == "usage: %s [-p port] [-s service] [-S keytab]\n" % program("dgramserver")
    # The wrong key: the server's keytab does not hold the service's key.
    empty = os.path.join(s.realm.dir, "other.keytab")
    s.realm.ktadd("bob", empty, norandkey=True)
    (port,) = free_ports(1)
    server = s.start("bob", "dgramserver", "-p", str(port), "-S", empty)
    assert server.stdout.readline() == "starting...\n"
    res = s.run("alice", "dgramclient", "-p", str(port), HOST)
    status, _, err = finish(server)
    assert status == 1 and "while reading request" in err
    # Nobody listening: the sends after the first are refused; every datagram is still tried,
    # and the client fails at the end.
    (port,) = free_ports(1)
    res = s.run("alice", "dgramclient", "-p", str(port), HOST)
    assert res.returncode == 1
    assert "Sent encrypted message: " in res.stdout
    assert "Connection refused while sending" in res.stderr


EXPECTED_REPLY = ("connected\nsendauth succeeded, reply is:\nreply len %d, contents:\n"
                  "You are alice@%s\n\n" % (len("You are alice@%s\n" % REALM), REALM))


def test_stream_standalone(s):
    (port,) = free_ports(1)
    server = s.start("bob", "streamserver", "-S", s.keytab, "-p", str(port))
    res = s.retry("alice", "streamclient", HOST, str(port), refused="connect: Connection refused")
    status, _, err = finish(server)
    assert res.returncode == 0, res.stderr
    assert res.stdout == EXPECTED_REPLY
    assert status == 0, err
    # The port as the second word after the options.
    server = s.start("bob", "streamserver", "-S", s.keytab, "word", str(port))
    res = s.retry("alice", "streamclient", HOST, str(port), "sample",
                  refused="connect: Connection refused")
    assert finish(server)[0] == 0
    assert res.stdout == EXPECTED_REPLY


def test_stream_on_standard_input(s):
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    port = lst.getsockname()[1]
    client = subprocess.Popen([program("streamclient"), HOST, str(port)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=s.env("alice"))
    conn, _ = lst.accept()
    server = s.start("bob", "streamserver", "-S", s.keytab, stdin=conn)
    conn.close()
    lst.close()
    status, _, err = finish(server)
    cstatus, out, cerr = finish(client)
    assert status == 0, err
    assert cstatus == 0, cerr
    assert out == EXPECTED_REPLY
    # Standard input that is no connection.
    res = subprocess.run([program("streamserver"), "-S", s.keytab], stdin=subprocess.DEVNULL,
                         env=s.env("bob"), capture_output=True, timeout=30)
    assert res.returncode == 1


def test_stream_failures(s):
    # A port held bound but not listening refuses connections, and no test beside this one can
    # start listening on it meanwhile.
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    port = holder.getsockname()[1]
    res = s.run("alice", "streamclient")
    assert res.returncode == 1
    assert res.stderr == "usage: %s <hostname> [port] [service]\n" % program("streamclient")
    res = s.run("alice", "streamclient", HOST, str(port))
    holder.close()
    assert res.returncode == 1
    assert "error contacting 127.0.0.1 port %d: connect: Connection refused\n" % port in res.stderr
    res = s.run("bob", "streamserver", "-S", "NOSUCHTYPE:x")
    assert res.returncode == 2
    res = s.run("bob", "streamserver", "-x")
    assert res.returncode == 1
    assert res.stderr == "usage: %s [-p port] [-s service] [-S keytab]\n" % program("streamserver")
    # A port that is taken: bind fails.
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    res = s.run("bob", "streamserver", "-S", s.keytab, "-p", str(taken.getsockname()[1]))
    taken.close()
    assert res.returncode == 3
    # The wrong key: the server rejects the authentication and says why.
    other = os.path.join(s.realm.dir, "stream-other.keytab")
    s.realm.ktadd("bob", other, norandkey=True)
    server = s.start("bob", "streamserver", "-S", other, "-p", str(port))
    res = s.retry("alice", "streamclient", HOST, str(port), refused="connect: Connection refused")
    status, _, _ = finish(server)
    assert status == 1
    if res.returncode == 0:
        assert res.stdout.startswith("connected\nsendauth rejected, error reply is:\n\t\"")
    else:
        assert "while using sendauth" in res.stderr
