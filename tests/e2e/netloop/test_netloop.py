"""The network loop inside a small daemon with the real logging facility: log rotation and the
reset callback on SIGHUP, the stop and broken-pipe signals, and reconfiguration when an address
appears in a private network namespace."""
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from harness.ports import free_ports

BUILD = os.environ.get("RIV5_BUILD_DIR", "build")
HOST = os.path.join(BUILD, "bin", "netloop_testhost")


def wait_for(pred, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Host:
    def __init__(self, tmp_path, prefix=(), routing=False):
        (self.port,) = free_ports(1)
        self.log = str(tmp_path / "host.log")
        conf = tmp_path / "riv5.conf"
        conf.write_text("[logging]\n\tkdc = FILE:%s\n" % self.log)
        env = dict(os.environ, RIV5_CONFIG=str(conf))
        args = list(prefix) + [HOST, str(self.port)] + (["routing"] if routing else [])
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def udp(self, msg, addr="127.0.0.1"):
        fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
        with socket.socket(fam, socket.SOCK_DGRAM) as s:
            s.settimeout(10)
            s.sendto(msg, (addr, self.port))
            return s.recvfrom(65536)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def host(tmp_path):
    h = Host(tmp_path)
    yield h
    h.stop()


def test_sighup_reopens_the_log_then_resets_once(host):
    assert host.udp(b"before")[0] == b"before"
    assert wait_for(lambda: "request of 6 bytes over udp" in text(host.log))
    os.rename(host.log, host.log + ".1")
    host.proc.send_signal(signal.SIGHUP)
    assert wait_for(lambda: "reset callback 1" in text(host.log))
    assert host.udp(b"after the rotation")[0] == b"after the rotation"
    assert wait_for(lambda: "request of 18 bytes over udp" in text(host.log))
    old = text(host.log + ".1")
    assert "request of 18 bytes" not in old and "reset callback" not in old
    assert text(host.log).count("reset callback") == 1


def test_sigterm_ends_the_run(host):
    host.proc.send_signal(signal.SIGTERM)
    assert host.proc.wait(10) == 0
    assert "shutting down" in text(host.log)


def test_sigpipe_is_ignored(host):
    host.proc.send_signal(signal.SIGPIPE)
    time.sleep(0.2)
    assert host.proc.poll() is None
    assert host.udp(b"still here", "::1")[0] == b"still here"


def can_unshare():
    return shutil.which("unshare") and shutil.which("nsenter") and \
        subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not can_unshare(), reason="cannot make a private network namespace")
def test_new_address_in_a_private_namespace_gets_a_udp_socket(tmp_path):
    h = Host(tmp_path, prefix=["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"],
             routing=True)
    try:
        ns = ["nsenter", "-t", str(h.proc.pid), "-n"]
        assert wait_for(lambda: "routing socket is fd" in text(h.log))
        subprocess.run(ns + ["ip", "addr", "add", "127.0.0.3/32", "dev", "lo"], check=True)
        line = "udp 127.0.0.3.%d" % h.port
        assert wait_for(lambda: line in text(h.log))
        # Every routing message reopens the sockets: retransmit like any UDP client.
        client = ("import socket\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.settimeout(1)\n"
                  "for i in range(10):\n"
                  "    s.sendto(b'new address', ('127.0.0.3', %d))\n"
                  "    try:\n"
                  "        d, a = s.recvfrom(100)\n"
                  "        print(d.decode(), a[0])\n"
                  "        break\n"
                  "    except socket.timeout:\n"
                  "        pass\n" % h.port)
        out = subprocess.run(ns + ["/usr/bin/python3", "-c", client], capture_output=True,
                             text=True, timeout=30)
        assert out.stdout.split() == ["new", "address", "127.0.0.3"]
    finally:
        h.stop()


def test_every_line_of_a_burst_reaches_the_log_across_a_reopen(host):
    """Datagrams queued faster than they are served: each request's line is in one of the two
    files once every reply is in, and the lines logged on the way out are there after a stop."""
    rounds, per_round = 6, 40
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(10)
        for r in range(rounds):
            if r == rounds // 2:
                os.rename(host.log, host.log + ".1")
                host.proc.send_signal(signal.SIGHUP)
                assert wait_for(lambda: "reset callback 1" in text(host.log))
            for i in range(per_round):
                s.sendto(b"burst %d.%d" % (r, i), ("127.0.0.1", host.port))
            got = set()
            while len(got) < per_round:
                got.add(s.recvfrom(100)[0])
            assert len(got) == per_round
    # The last reply left after the lines of its batch were written.
    lines = text(host.log + ".1") + text(host.log)
    assert lines.count("over udp") == rounds * per_round
    host.stop()
    assert host.proc.returncode == 0
    assert "shutting down" in text(host.log)
    assert (text(host.log + ".1") + text(host.log)).count("over udp") == rounds * per_round
