"""Start-up, the command line, the pid file, two realms, workers and shutdown."""
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import Kdc, make_realm, needs_kdc
from harness.realm import Realm, program
import kdcclient as c

pytestmark = needs_kdc

USAGE = "usage: ticketsrvd [-x db_args]* [-d dbpathname] [-r dbrealmname]"


def run_kdc(realm, *args, timeout=30):
    return subprocess.run([program("ticketsrvd"), "-n", *args], capture_output=True, text=True,
                          env=realm.env, cwd=realm.dir, timeout=timeout)


@pytest.mark.parametrize("args,stderr_has", [
    (["-w", "0"], USAGE),
    (["-e", "x"], USAGE),
    (["-s", "x"], USAGE),
    (["-3"], USAGE),
    (["-Z"], USAGE),
    (["-p", "70000"], None),
])
def test_bad_command_lines(kdc_realm, args, stderr_has):
    res = run_kdc(kdc_realm, *args)
    assert res.returncode == 1
    if stderr_has:
        assert stderr_has in res.stderr
    else:
        log = "\n".join(c.log_lines(os.path.join(kdc_realm.dir, "kdc.log")))
        assert "while initializing network" in log + res.stderr


def test_no_default_realm(tmp_path):
    r = Realm(tmp_path / "r")
    with open(r.config) as f:
        text = f.read()
    with open(r.config, "w") as f:
        f.write(text.replace("    default_realm = TEST.REALM\n", ""))
    res = run_kdc(r)
    assert res.returncode == 1
    assert "attempting to retrieve default realm" in res.stderr


def test_unreadable_stash(kdc_realm):
    os.unlink(kdc_realm.stash)
    res = run_kdc(kdc_realm)
    assert res.returncode == 1
    assert ("ticketsrvd: cannot initialize realm TEST.REALM - see log file for details"
            in res.stderr)
    log = "\n".join(c.log_lines(os.path.join(kdc_realm.dir, "kdc.log")))
    assert "while fetching master key K/M for realm TEST.REALM" in log


def test_invalid_enctype_is_ignored(kdc_realm):
    k = Kdc(kdc_realm)
    k.start("-k", "no-such-enctype")
    assert c.Reply(c.send_udp(k.port, c.as_req(["user"], "TEST.REALM"))).error is None


def test_pid_file_and_shutdown(kdc_realm):
    pidfile = os.path.join(kdc_realm.dir, "kdc.pid")
    k = Kdc(kdc_realm)
    # Under a umask that lets everything through, the pid file is still not writable by others.
    old = os.umask(0)
    try:
        proc = k.start("-P", pidfile)
    finally:
        os.umask(old)
    # The sockets listen before the pid file is written; the log says when it is.
    c.wait_for_log(k.log, "commencing operation")
    with open(pidfile) as f:
        assert f.read() == "%d\n" % proc.pid
    assert os.stat(pidfile).st_mode & 0o777 == 0o644
    # Printed after that log line.
    c.wait_for_log(k.out, "ticketsrvd: starting...")
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0
    c.wait_for_log(k.log, "shutting down")


def test_two_realms(tmp_path):
    r = Realm(tmp_path / "r")
    r.write_config(realm_extra="", kdc_extra="")
    make_realm(r)
    # A second realm with its own database and stash in the same process.
    other = Realm(tmp_path / "o", name="OTHER.REALM")
    with open(r.kdc_profile, "a") as f:
        f.write("\n[realms]\n    OTHER.REALM = {\n        database_name = %s\n"
                "        key_stash_file = %s\n    }\n" % (other.database, other.stash))
    env = dict(r.env)
    env["RIV5_CONFIG"] = r.config
    with open(r.config, "a") as f:
        f.write("\n[realms]\n    OTHER.REALM = {\n        kdc = 127.0.0.1:%d\n    }\n" % r.kdc_port)
    subprocess.run([program("kdc_test_realm"), "create"], env=dict(env, **{
        "RIV5_CONFIG": other.config, "RIV5_KDC_PROFILE": other.kdc_profile}), check=True,
        cwd=other.dir)
    subprocess.run([program("kdc_test_realm"), "add", "ouser", "-pw", "x"], env=dict(env, **{
        "RIV5_CONFIG": other.config, "RIV5_KDC_PROFILE": other.kdc_profile}), check=True,
        cwd=other.dir)
    k = Kdc(r)
    k.start("-r", "TEST.REALM", "-r", "OTHER.REALM", "-r", "TEST.REALM")
    try:
        a = c.Reply(c.send_udp(k.port, c.as_req(["user"], "TEST.REALM")))
        assert a.error is None, a.etext
        b = c.Reply(c.send_udp(k.port, c.as_req(["ouser"], "OTHER.REALM")))
        assert b.error is None, b.etext
        assert str(b.rep["crealm"]) == "OTHER.REALM"
        # A third realm gets no answer at all.
        import socket
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(1.0)
            s.sendto(c.as_req(["user"], "THIRD.REALM"), ("127.0.0.1", k.port))
            with pytest.raises(socket.timeout):
                s.recv(70000)
    finally:
        r.stop()


def test_three_workers(kdc_realm):
    k = Kdc(kdc_realm)
    proc = k.start("-w", "3")
    c.wait_for_log(k.log, "creating 3 worker processes")
    c.wait_for_children(proc.pid, 3)
    workers = c.children_of(proc.pid)
    assert len(workers) == 3
    for _ in range(6):
        assert c.Reply(c.send_udp(k.port, c.as_req(["user"], "TEST.REALM"))).error is None
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0
    c.wait_for_log(k.log, "signal 15 received in supervisor")


def test_retransmissions_reach_the_worker_that_answered(kdc_realm):
    # Each worker has UDP sockets of its own, and a client's datagrams keep reaching one of
    # them: every copy of a request is answered from the first copy's lookaside entry (another
    # worker would make a new ticket with a new session key).
    import socket
    k = Kdc(kdc_realm)
    proc = k.start("-w", "4")
    c.wait_for_children(proc.pid, 4)
    c.wait_for_log(k.log, "commencing operation")
    clients = 12
    for n in range(clients):
        req = c.as_req(["user"], "TEST.REALM", nonce=5000 + n)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(10)
            replies = set()
            for _ in range(4):
                s.sendto(req, ("127.0.0.1", k.port))
                replies.add(s.recv(70000))
        assert len(replies) == 1, "client %d got %d different replies" % (n, len(replies))
        assert c.Reply(replies.pop()).error is None
    c.wait_for_log(k.log, "resending")
    resent = [l for l in c.log_lines(k.log) if "repeated (retransmitted?) request" in l]
    assert len(resent) == clients * 3
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0


def test_killed_worker_stops_the_rest(kdc_realm):
    k = Kdc(kdc_realm)
    proc = k.start("-w", "3")
    c.wait_for_children(proc.pid, 3)
    victim = c.children_of(proc.pid)[0]
    os.kill(victim, signal.SIGKILL)
    assert proc.wait(timeout=20) == 0
    c.wait_for_log(k.log, "worker %d exited with status 9" % victim)


def test_later_d_option_replaces_earlier(kdc_realm):
    k = Kdc(kdc_realm)
    k.start("-d", os.path.join(kdc_realm.dir, "nonexistent"), "-d", kdc_realm.database,
            "-r", "TEST.REALM")
    assert c.Reply(c.send_udp(k.port, c.as_req(["user"], "TEST.REALM"))).error is None


def test_missing_database_fails(kdc_realm):
    res = run_kdc(kdc_realm, "-d", os.path.join(kdc_realm.dir, "nonexistent"))
    assert res.returncode == 1
    assert "cannot initialize realm TEST.REALM - see log file for details" in res.stderr
    log = "\n".join(c.log_lines(os.path.join(kdc_realm.dir, "kdc.log")))
    assert "while initializing database for realm TEST.REALM" in log


def test_sighup_reaches_every_worker(kdc_realm):
    k = Kdc(kdc_realm)
    proc = k.start("-w", "3")
    started = c.wait_for_children(proc.pid, 3)
    # Every worker writes its request lines to the log; after the log is moved away and
    # SIGHUP reopens it, every worker writes to the new file. Each worker notes the signal in
    # the log it has open, then reopens the log before it serves anything more.
    os.rename(k.log, k.log + ".old")
    proc.send_signal(signal.SIGHUP)
    for pid in started:
        c.wait_for_log(k.log + ".old", "ticketsrvd[%d](debug): Got signal to reset" % pid)
    for i in range(30):
        c.send_udp(k.port, c.as_req(["user"], "TEST.REALM", nonce=1000 + i))
    new = [l for l in c.log_lines(k.log) if "AS_REQ" in l]
    old = [l for l in c.log_lines(k.log + ".old") if "AS_REQ" in l]
    assert len(new) == 30 and old == []
    # Every worker reopened the log: each wrote request lines to the new file (the requests come
    # from 30 source ports, which the kernel spreads over the workers' sockets), and the same
    # three workers are still there, none restarted by the signal.
    workers = c.children_of(proc.pid)
    assert len(workers) == 3
    writers = {int(re.search(r"ticketsrvd\[(\d+)\]", l).group(1)) for l in new}
    assert writers == set(workers), (writers, workers)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0


def test_detached_daemon_pid_file(kdc_realm):
    pidfile = os.path.join(kdc_realm.dir, "kdc.pid")
    res = subprocess.run([program("ticketsrvd"), "-P", pidfile], capture_output=True, text=True,
                         env=kdc_realm.env, cwd=kdc_realm.dir, timeout=30)
    assert res.returncode == 0, res.stderr
    # The detached daemon creates the file, then writes its line: wait for the whole line.
    deadline = time.monotonic() + 20
    text = ""
    while not text.endswith("\n") and time.monotonic() < deadline:
        try:
            with open(pidfile) as f:
                text = f.read()
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    assert text.endswith("\n") and text.strip().isdigit(), repr(text)
    pid = int(text)
    try:
        assert c.Reply(c.send_udp(kdc_realm.kdc_port,
                                  c.as_req(["user"], "TEST.REALM"))).error is None
    finally:
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    c.wait_for_log(os.path.join(kdc_realm.dir, "kdc.log"), "shutting down")


def test_database_arguments_go_to_the_realms_named_after_them(kdc_realm):
    res = run_kdc(kdc_realm, "-x", "no-such-argument", "-r", "TEST.REALM")
    assert res.returncode == 1
    assert "cannot initialize realm TEST.REALM - see log file for details" in res.stderr
    # An argument given after the last realm applies to no realm.
    k = Kdc(kdc_realm)
    k.start("-r", "TEST.REALM", "-x", "no-such-argument")
    assert c.Reply(c.send_udp(k.port, c.as_req(["user"], "TEST.REALM"))).error is None


def test_no_tcp_ports_and_p_option(kdc_realm):
    from harness.realm import free_ports
    with open(kdc_realm.kdc_profile) as f:
        text = f.read()
    with open(kdc_realm.kdc_profile, "w") as f:
        f.write("\n".join(l for l in text.splitlines() if "kdc_tcp_ports" not in l) + "\n")
    (other,) = free_ports(1)
    proc = kdc_realm.start_daemon("ticketsrvd", "-n", "-p", " %d ," % other)
    c.wait_for_log(os.path.join(kdc_realm.dir, "kdc.log"), "commencing operation")
    import socket
    # "-p" replaced the profile's UDP port; no TCP listener exists at all.
    assert c.Reply(c.send_udp(other, c.as_req(["user"], "TEST.REALM"))).error is None
    for port in (other, kdc_realm.kdc_port):
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
    assert proc.poll() is None


def test_worker_start_up_failure_ends_the_supervisor_with_1(tmp_path):
    # Without a stash the master key comes from standard input. The supervisor reads it once;
    # each worker rebuilds its realm and finds standard input at its end, so it fails.
    r = Realm(tmp_path / "r")
    r.write_config(libdefaults_extra="    permitted_enctypes = DEFAULT rc4\n")
    r.run("kdc_test_realm", "create", "-mpw", "master-password")
    r.run("kdc_test_realm", "add", "user", "-pw", "userpass")
    with open(r.kdc_profile) as f:
        text = f.read()
    with open(r.kdc_profile, "w") as f:
        f.write("\n".join(l for l in text.splitlines() if "key_stash_file" not in l) + "\n")
    os.unlink(r.stash)
    res = subprocess.run([program("ticketsrvd"), "-n", "-m", "-k", "aes256-cts-hmac-sha1-96",
                          "-w", "2"], input="master-password\n", capture_output=True, text=True,
                         env=r.env, cwd=r.dir, timeout=60)
    log = "\n".join(c.log_lines(os.path.join(r.dir, "kdc.log")))
    assert "creating 2 worker processes" in log, log + res.stderr
    assert "exited with status 256" in log
    assert res.returncode == 1


def test_master_key_from_standard_input(tmp_path):
    r = Realm(tmp_path / "r")
    r.write_config(libdefaults_extra="    permitted_enctypes = DEFAULT rc4\n")
    r.run("kdc_test_realm", "create", "-mpw", "master-password")
    r.run("kdc_test_realm", "add", "user", "-pw", "userpass")
    with open(r.kdc_profile) as f:
        text = f.read()
    with open(r.kdc_profile, "w") as f:
        f.write("\n".join(l for l in text.splitlines() if "key_stash_file" not in l) + "\n")
    os.unlink(r.stash)
    proc = subprocess.Popen([program("ticketsrvd"), "-n", "-m", "-k", "aes256-cts-hmac-sha1-96"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=r.env, cwd=r.dir, text=True)
    try:
        proc.stdin.write("master-password\n")
        proc.stdin.flush()
        from harness.realm import wait_for_port
        wait_for_port(r.kdc_port, proc=proc)
        assert c.Reply(c.send_udp(r.kdc_port, c.as_req(["user"], "TEST.REALM"))).error is None
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
