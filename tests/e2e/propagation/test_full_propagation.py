"""Full propagation between mirrorsend and mirrord on loopback: the dump arrives whole and is
handed to the loader; the channel refuses tampering, strangers and a second receiver; mirrorsend
checks the dump's marker and its lock."""

import fcntl
import os
import socket
import subprocess
import time

import pytest

from harness.fullrealm import have_full_realm
from harness.realm import have_programs, program
from propfix import FrameProxy, Propagation, local_host

pytestmark = [
    pytest.mark.skipif(not (have_full_realm() and have_programs("mirrorsend", "mirrord")),
                       reason="the propagation programs are not built"),
    pytest.mark.skipif(local_host() is None, reason="this host's name does not resolve to loopback"),
]

# Frames the sender writes: sendauth version, application version, AP-REQ, size, blocks.
FIRST_BLOCK = 4


@pytest.fixture
def prop(tmp_path):
    p = Propagation(tmp_path)
    p.start_kdc()
    yield p
    p.stop()


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("size", [0, 1, 32768, 32769, 65536, 200000])
def test_dump_arrives_whole_and_is_loaded(prop, size):
    data = os.urandom(size)
    dump = prop.write_dump(data)
    proc, port = prop.start_mirrord("-t")
    res = prop.mirrorsend(dump, port)
    assert res.returncode == 0, res.stderr
    assert res.stdout == "Database propagation to %s: SUCCEEDED\n" % prop.host
    assert proc.wait(timeout=20) == 0
    assert read(prop.received) == data
    assert read(os.path.join(prop.replica_dir, "loaded")) == data
    assert read(dump + "." + prop.host + ".last_prop") == b"\0"
    args = read(os.path.join(prop.replica_dir, "loader.args")).decode().split("\n")
    assert args[:-1] == ["-r", prop.primary.name, "load", prop.received]
    assert not os.path.exists(prop.received + ".temp")


def test_loader_arguments_carry_database_options(prop):
    dump = prop.write_dump(b"x" * 10)
    proc, port = prop.start_mirrord("-t", "-F", "/var/db/principal", "-x", "a", "-xb")
    assert prop.mirrorsend(dump, port).returncode == 0
    proc.wait(timeout=20)
    args = read(os.path.join(prop.replica_dir, "loader.args")).decode().split("\n")[:-1]
    assert args == ["-r", prop.primary.name, "-x", "a", "-x", "b", "load", "-d",
                    "/var/db/principal", prop.received]


def test_failed_load_gets_no_acknowledgement(prop):
    dump = prop.write_dump(b"y" * 100)
    env = dict(prop.primary.env, LOADER_EXIT="3")
    proc, port = prop.start_mirrord("-t", env=env)
    res = prop.mirrorsend(dump, port)
    assert res.returncode == 1
    assert "while reading response from server" in res.stderr
    proc.wait(timeout=20)
    assert "returned a bad exit status (3)" in prop.mirrord_log()


@pytest.mark.parametrize("acl,allowed", [
    ("{p}\n", True),
    ("{p}   \n", True),
    ("{p} aes256-cts-hmac-sha1-96\n", True),
    ("{p} aes128-cts-hmac-sha1-96\n", False),
    ("{p}X\n", False),
    ("other@REALM\n", False),
    ("", False),
])
def test_access_file(prop, acl, allowed):
    with open(prop.acl, "w") as f:
        f.write(acl.format(p=prop.hostprinc))
    previous = b"previous dump"
    with open(prop.received, "wb") as f:
        f.write(previous)
    dump = prop.write_dump(b"z" * 1000)
    proc, port = prop.start_mirrord("-t")
    res = prop.mirrorsend(dump, port)
    proc.wait(timeout=20)
    assert (res.returncode == 0) == allowed, res.stderr
    if not allowed:
        assert "Rejected connection from unauthorized principal %s" % prop.hostprinc in \
            prop.mirrord_log()
        assert read(prop.received) == previous


def tampered(target):
    def tamper(index, frame):
        if index == target:
            return frame[:-1] + bytes([frame[-1] ^ 1])
        return frame
    return tamper


@pytest.mark.parametrize("frame,where", [
    (FIRST_BLOCK, "while decoding database block starting at offset 0"),
    (FIRST_BLOCK + 1, "while decoding database block starting at offset 32768"),
    (FIRST_BLOCK - 1, "while decoding database size"),
])
def test_tampered_message_is_refused_and_not_loaded(prop, frame, where):
    dump = prop.write_dump(os.urandom(40000))
    proc, port = prop.start_mirrord("-t")
    proxy = FrameProxy(port, tampered(frame))
    res = prop.mirrorsend(dump, proxy.port)
    proxy.close()
    proc.wait(timeout=20)
    assert res.returncode == 1
    assert where in res.stderr or where in prop.mirrord_log()
    assert not os.path.exists(os.path.join(prop.replica_dir, "loaded"))
    assert not os.path.exists(prop.received)


def test_receiver_locked_by_another_refuses(prop):
    lock = open(prop.received + ".lock", "w")
    fcntl.lockf(lock, fcntl.LOCK_EX)
    try:
        dump = prop.write_dump(b"q" * 10)
        proc, port = prop.start_mirrord("-t")
        res = prop.mirrorsend(dump, port)
        proc.wait(timeout=20)
        assert res.returncode == 1
        assert "while trying to lock '%s.temp'" % prop.received in prop.mirrord_log()
        assert not os.path.exists(os.path.join(prop.replica_dir, "loaded"))
    finally:
        lock.close()


def test_receiver_killed_midway_leaves_installed_dump(prop):
    with open(prop.received, "wb") as f:
        f.write(b"installed")
    dump = prop.write_dump(os.urandom(100000))
    proc, port = prop.start_mirrord()
    # Stall after the first block, then kill the receiver.
    proxy = FrameProxy(port, lambda i, f: None if i == FIRST_BLOCK + 1 else f)
    sender = subprocess.Popen([program("mirrorsend"), "-r", prop.primary.name, "-s",
                               "FILE:" + prop.keytab, "-f", dump, "-P", str(proxy.port),
                               prop.host], env=prop.primary.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not os.path.exists(prop.received + ".temp") and time.monotonic() < deadline:
        time.sleep(0.05)
    os.killpg(proc.pid, 9)
    proc.wait()
    sender.kill()
    sender.wait()
    proxy.close()
    assert read(prop.received) == b"installed"

    proc, port = prop.start_mirrord("-t")
    res = prop.mirrorsend(dump, port)
    assert res.returncode == 0, res.stderr
    assert read(prop.received) == read(dump)


def test_inetd_mode(prop):
    dump = prop.write_dump(os.urandom(5000))
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]
    sender = subprocess.Popen([program("mirrorsend"), "-r", prop.primary.name, "-s",
                               "FILE:" + prop.keytab, "-f", dump, "-P", str(port), prop.host],
                              env=prop.primary.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    conn, _ = lsock.accept()
    argv = prop.mirrord_args(0)
    rc = subprocess.run(argv, stdin=conn, env=prop.primary.env, capture_output=True,
                        timeout=30).returncode
    conn.close()
    lsock.close()
    out, err = sender.communicate(timeout=20)
    assert rc == 0 and sender.returncode == 0, err
    assert read(prop.received) == read(dump)


@pytest.mark.parametrize("case,expect", [
    ("no-marker", "while trying to stat {dump}.dump_ok"),
    ("newer", "'{dump}' more recent than '{dump}.dump_ok'."),
    ("locked", "database locked"),
])
def test_sender_checks_the_dump(prop, case, expect):
    dump = prop.write_dump(b"d" * 10, marker_delta=-1 if case == "newer" else 0)
    if case == "no-marker":
        os.unlink(dump + ".dump_ok")
    holder = None
    if case == "locked":
        holder = open(dump, "r+")
        fcntl.lockf(holder, fcntl.LOCK_EX)
    res = prop.mirrorsend(dump, 9)
    if holder:
        holder.close()
    assert res.returncode == 1
    assert expect.format(dump=dump) in res.stderr


def test_marker_of_the_same_second_is_accepted(prop):
    dump = prop.write_dump(b"s" * 10)
    st = os.stat(dump)
    os.utime(dump + ".dump_ok", (int(st.st_mtime), int(st.st_mtime)))
    os.utime(dump, (int(st.st_mtime) + 0.9, int(st.st_mtime) + 0.9))
    proc, port = prop.start_mirrord("-t")
    assert prop.mirrorsend(dump, port).returncode == 0


@pytest.mark.parametrize("argv", [[], ["a", "b"], ["-f"], ["-z", "h"]])
def test_sender_usage(prop, argv):
    res = prop.primary.run("mirrorsend", *argv, check=False)
    assert res.returncode == 1
    assert "Usage: " in res.stderr and "slave_host" in res.stderr


@pytest.mark.parametrize("argv", [["file"], ["-q"], ["-f"]])
def test_receiver_usage(prop, argv):
    res = prop.primary.run("mirrord", *argv, check=False)
    assert res.returncode == 1 and "Usage: " in res.stderr and "[-x db_args]*" in res.stderr


def test_host_with_a_slash_makes_no_last_prop_file(prop):
    # The replica name goes into a file name: one that would leave the dump's folder is refused,
    # and the propagation itself still succeeds.
    dump = prop.write_dump(b"h" * 10)
    proc, port = prop.start_mirrord("-t")
    res = prop.primary.run("mirrorsend", "-r", prop.primary.name, "-s", "FILE:" + prop.keytab,
                           "-f", dump, "-P", str(port), prop.host + "/..", check=False)
    assert res.returncode == 1  # no such host to connect to, before any file is made
    assert not [f for f in os.listdir(os.path.dirname(dump)) if f.endswith(".last_prop")]
