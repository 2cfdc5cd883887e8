"""Checks of the realm fixture itself: ports, configuration files, daemons and prompts."""

import os
import socket
import sys

from harness.realm import answer_prompts, free_ports, wait_for_port

import pexpect


def test_free_ports_are_distinct_and_bindable():
    ports = free_ports(6)
    assert len(set(ports)) == 6
    for p in ports:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", p))


def test_claimed_ports_avoid_the_kernels_range_and_other_processes():
    import subprocess
    from harness.ports import _ephemeral_range
    low, high = _ephemeral_range()
    mine = free_ports(50)
    assert not [p for p in mine if low <= p <= high]
    # Another process choosing many ports meanwhile gets none of those claimed here.
    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c",
                          "from harness.ports import free_ports; print(*free_ports(2000))"],
                         cwd=tests, capture_output=True, text=True, timeout=120, check=True)
    theirs = {int(p) for p in out.stdout.split()}
    assert len(theirs) == 2000 and not theirs & set(mine)


def test_realm_writes_its_files_and_environment(realm):
    with open(realm.config) as f:
        text = f.read()
    assert "default_realm = TEST.REALM" in text
    assert "kdc = 127.0.0.1:%d" % realm.kdc_port in text
    with open(realm.kdc_profile) as f:
        assert "database_name = %s" % realm.database in f.read()
    env = realm.env
    assert env["RIV5_CONFIG"] == realm.config
    assert env["RIV5CCNAME"] == "FILE:" + realm.ccache


def test_daemon_started_and_stopped(realm, tmp_path):
    # A stand-in daemon: a Python listener on the realm's KDC port.
    script = tmp_path / "listen.py"
    script.write_text(
        "import socket, time\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', %d)); s.listen(5)\n"
        "time.sleep(600)\n" % realm.kdc_port)
    import subprocess
    proc = subprocess.Popen([sys.executable, str(script)], start_new_session=True)
    realm.daemons.append((proc, open(os.devnull, "w")))
    wait_for_port(realm.kdc_port, proc=proc)
    realm.stop()
    assert proc.poll() is not None


def test_prompt_answered_through_a_pseudo_terminal(tmp_path):
    script = tmp_path / "ask.py"
    script.write_text(
        "import getpass\n"
        "a = getpass.getpass('Password for user@TEST.REALM: ')\n"
        "b = getpass.getpass('Again: ')\n"
        "print('same' if a == b else 'different')\n")
    child = pexpect.spawn(sys.executable, [str(script)], encoding="utf-8", timeout=20)
    answer_prompts(child, [("Password for .*: ", "s3cret"), ("Again: ", "s3cret")])
    child.expect("same")
    child.expect(pexpect.EOF)
