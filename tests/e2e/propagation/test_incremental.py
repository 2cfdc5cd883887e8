"""Incremental propagation on loopback: regctl changes the primary through regsrvd, mirrord's
poll loop replays them into the replica's database and update log, a replica that fell behind the
log gets a full resynchronisation through regsrvd's child and mirrorsend, and regsrvd checks the
host it takes from the caller's name."""

import os
import signal
import subprocess
import time

import pytest

from harness.fullrealm import have_full_realm
from harness.realm import have_programs, program
from ipropfix import ADMIN_PW, IpropPair
from propfix import local_host

pytestmark = [
    pytest.mark.skipif(not (have_full_realm() and have_programs(
        "regsrvd", "regctl", "mirrord", "mirrorsend", "mirrorlog", "kdb_show")),
        reason="the propagation programs, regsrvd or kdb_show are not built"),
    pytest.mark.skipif(local_host() is None, reason="this host's name does not resolve to loopback"),
]

# Changes made through regctl: each round adds principals, changes keys, modifies, renames and
# deletes some of them, and creates, changes and assigns policies.
ROUNDS = 50
LOADED = "Database load process for full propagation completed."


def changes(round_no):
    r = round_no
    reqs = ["addpol -maxlife \"2 hours\" pol%d" % r]
    for i in range(8):
        reqs.append("addprinc -randkey -maxlife \"%d hours\" u%d_%d" % (i + 1, r, i))
    reqs += [
        "cpw -randkey u%d_0" % r,
        "cpw -pw Passw0rd-%d u%d_1" % (r, r),
        "modprinc -maxrenewlife \"3 days\" +requires_preauth u%d_2" % r,
        "modprinc -policy pol%d u%d_3" % (r, r),
        "modpol -minlength 6 pol%d" % r,
        "renprinc -force u%d_4 renamed%d" % (r, r),
        "delprinc -force u%d_5" % r,
        "modprinc -expire \"2030-01-01 00:00:00\" u%d_6" % r,
        "cpw -randkey -keepold u%d_7" % r,
        "setstr u%d_7 note round%d" % (r, r),
    ]
    if r > 0:
        reqs += ["delprinc -force u%d_7" % (r - 1), "modprinc -clearpolicy u%d_3" % (r - 1),
                 "delpol -force pol%d" % (r - 1)]
    return reqs


@pytest.fixture
def pair(tmp_path):
    p = IpropPair(tmp_path)
    try:
        p.start()
        yield p
    finally:
        p.stop()


def assert_same(pair):
    assert pair.principals(pair.replica) == pair.principals(pair.primary)
    assert pair.serial(pair.replica) == pair.serial(pair.primary)


def test_changes_reach_the_replica_through_the_poll_loop(pair):
    # The first poll of an empty replica asks for a full resynchronisation.
    pair.wait_synced()
    assert "Full resync needed" in pair.log()
    assert "Full resync request granted" in pair.log()
    resyncs = pair.log().count("Full resync needed")

    made = 0
    for r in range(ROUNDS):
        reqs = changes(r)
        err = pair.primary.regctl_batch(reqs)
        assert "while" not in err, err
        made += len(reqs)
        if r % 5 == 4:
            pair.poke()
            pair.wait_synced()
    pair.poke()
    pair.wait_synced()
    assert made >= 1000
    log = pair.log()
    assert "Incremental updates: " in log
    assert "KDC is synchronized with master." in log
    # No full resynchronisation was needed after the first one.
    assert log.count("Full resync needed") == resyncs
    assert_same(pair)
    assert "renamed3@%s" % pair.primary.name in pair.principals(pair.replica)
    assert not any(n.startswith("u3_5@") for n in pair.principals(pair.replica))


def test_replica_behind_the_log_gets_a_full_resync(tmp_path):
    pair = IpropPair(tmp_path, ulogsize=8)
    try:
        pair.start()
        wait_for_line(pair, LOADED, 1, timeout=60)
        pair.wait_synced()
        resyncs = pair.log().count("Full resync request granted")
        loads = pair.log().count(LOADED)
        # Once the replica has been told it is current, a new request may go out at once.
        nil = pair.log().count("KDC is synchronized with master.")
        pair.poke()
        deadline = time.monotonic() + 30
        while pair.log().count("KDC is synchronized with master.") == nil:
            assert time.monotonic() < deadline, pair.log()
            time.sleep(0.1)
        # The poller stops polling; the primary's log wraps past the replica's serial.
        os.kill(pair.mirrord.pid, signal.SIGSTOP)
        try:
            pair.primary.regctl_batch(changes(0) + changes(1))
        finally:
            os.kill(pair.mirrord.pid, signal.SIGCONT)
        pair.poke()
        deadline = time.monotonic() + 60
        while pair.log().count("Full resync request granted") == resyncs:
            assert time.monotonic() < deadline, pair.log()
            time.sleep(0.2)
        # The replica's log takes the new serial during the load: wait for the load to end.
        wait_for_line(pair, LOADED, loads + 1, timeout=60)
        pair.wait_synced()
        assert_same(pair)
        # Policies travel with full resynchronisations.
        assert pair.records(pair.replica) == pair.records(pair.primary)
        # regsrvd reaped its resync children and logged how they ended.
        deadline = time.monotonic() + 30
        while "exited with status 0" not in pair.primary.admin_log():
            assert time.monotonic() < deadline, pair.primary.admin_log()
            time.sleep(0.2)
    finally:
        pair.stop()


@pytest.mark.skipif(not have_programs("iprop_probe"), reason="iprop_probe is not built")
def test_caller_instance_that_is_no_host_name_gets_an_error(pair):
    p = pair.primary
    pair.wait_synced()  # the replica's own first resynchronisation is over
    # Allowed to propagate, but its instance would reach mirrorsend's command line as an option.
    p.addprinc("kiprop/-evil", password="Evil-pw-1")
    res = subprocess.run([program("iprop_probe"), "kiprop/%s@%s" % (p.kdc_host, p.name),
                          "kiprop/-evil@%s" % p.name, "Evil-pw-1"],
                         capture_output=True, text=True, env=p.env, timeout=60)
    assert res.stdout.strip() == "resync: 1", res.stdout + res.stderr
    assert "iprop_full_resync_1: getclhoststr failed" in p.admin_log()
    assert not [line for line in p.admin_log().splitlines()
                if "spawned resync process" in line and "kiprop/-evil@" in line]


def wait_for_line(pair, text, count, timeout=30):
    deadline = time.monotonic() + timeout
    while pair.log().count(text) < count:
        assert time.monotonic() < deadline, pair.log()
        time.sleep(0.05)


def test_connection_back_off_doubles_to_five_minutes(tmp_path):
    pair = IpropPair(tmp_path)
    try:
        # The KDC answers, but no regsrvd listens: every connection attempt is an RPC error.
        pair.primary.start_kdc()
        pair.start_mirrord()
        waits = [4, 8, 16, 32, 64, 128, 256, 300, 300]
        for n, secs in enumerate(waits, 1):
            wait_for_line(pair, "Sleeping %d seconds to re-initialize kadm5 (RPC ERROR)" % secs,
                          waits[:n].count(secs))
            time.sleep(0.1)  # into the sleep, past the connection attempt
            pair.poke()  # SIGUSR1 ends the sleep at once
        assert "while attempting to connect to master KDC ... retrying" in pair.log()
    finally:
        pair.stop()


def test_run_once_acts_on_the_first_answer_and_exits_0(tmp_path):
    pair = IpropPair(tmp_path)
    try:
        pair.primary.start_kdc()
        pair.primary.start_admin(pair.mirrord_port)
        proc = pair.start_mirrord("-t")
        assert proc.wait(timeout=60) == 0, pair.log()
        log = pair.log()
        # An empty replica: the one pass asks for a full resynchronisation and ends there.
        assert log.count("Calling iprop_get_updates_1()") == 1
        assert "Full resync request granted" in log
        assert "Waiting for" not in log
    finally:
        pair.stop()


def test_replica_without_the_propagation_right_bails(tmp_path):
    pair = IpropPair(tmp_path)
    try:
        pair.primary.start_kdc()
        pair.primary.start_admin(pair.mirrord_port, kiprop_rights="il")
        proc = pair.start_mirrord()
        assert proc.wait(timeout=60) == 1, pair.log()
        log = pair.log()
        assert "get_updates permission denied" in log
        assert "ERROR returned by master, bailing" in log
        assert "do_iprop failed." in log
        assert "Unauthorized request: iprop_get_updates_1, client=kiprop/%s@%s" % (
            pair.host, pair.primary.name) in pair.primary.admin_log()
    finally:
        pair.stop()
