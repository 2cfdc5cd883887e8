"""A realm in the directory served by ticketsrvd on the "ldap" module: the main road with our
clients and the peers' (impacket, the JDK), the administration client, service binds, and a
directory server that goes away and comes back under the KDC."""

import os
import shutil
import socket
import subprocess
import threading
import time

import pexpect
import pytest

from conftest import needs_dir
from harness import slapd as sl
from harness.ldaprealm import LdapRealm

pytestmark = needs_dir

PASSWORD = "Us3r-in-the-directory"


def obtain(realm, principal, password, *args, check=True):
    child = realm.spawn("tktobtain", *args, principal)
    # Without the directory the request fails before the password is asked for.
    if child.expect_exact(["Password for %s@%s: " % (principal, realm.name), pexpect.EOF]) == 0:
        child.sendline(password)
        child.expect(pexpect.EOF)
    child.close()
    if check:
        assert child.exitstatus == 0, child.before
    return child.exitstatus, child.before


@pytest.fixture(scope="module")
def served(dirrealm):
    dirrealm.addprinc("alice", password=PASSWORD)
    dirrealm.addprinc("host/svc.dir.test", options="")
    dirrealm.ktadd("host/svc.dir.test", dirrealm.keytab)
    dirrealm.start_kdc()
    return dirrealm


def test_tickets_from_the_directory(served):
    obtain(served, "alice", PASSWORD)
    listing = served.run("tktshow").stdout
    assert "krbtgt/TEST.REALM@TEST.REALM" in listing
    res = served.run("tktprobe", "host/svc.dir.test@TEST.REALM")
    assert "kvno = 2" in res.stdout or "kvno" in res.stdout
    assert "host/svc.dir.test@TEST.REALM" in served.run("tktshow").stdout
    # A wrong password is refused.
    status, _ = obtain(served, "alice", "not-it", check=False)
    assert status != 0


def test_keys_in_the_directory_are_encrypted(served, server):
    # ktadd wrote the service's plain keys into the keytab; none of them appears in the
    # directory, where each key sits under the master key.
    from impacket.krb5.keytab import Keytab
    kt = Keytab.loadFile(served.keytab)
    plain = [bytes(e.main_part["keyblock"]["keyvalue"]["data"]) for e in kt.entries]
    assert plain
    [entry] = server.search(sl.CONTAINER_DN, "(riv5CanonicalName=host/svc.dir.test@TEST.REALM)")
    stored = entry["riv5KeyData"]
    assert len(stored) >= len(plain)
    for key in plain:
        assert all(key not in value for value in stored)


def test_regctl_local_changes_the_directory(served, server):
    served.addprinc("carol", password=PASSWORD)
    served.admin("modprinc -maxlife \"3 hours\" +requires_preauth carol")
    out = served.admin("getprinc carol")
    assert "Maximum ticket life: 0 days 03:00:00" in out
    assert "REQUIRES_PRE_AUTH" in out
    [e] = server.search(sl.CONTAINER_DN, "(riv5CanonicalName=carol@TEST.REALM)")
    assert e["riv5MaxLife"] == ["10800"]
    served.admin("renprinc -force carol dave")
    assert "dave@TEST.REALM" in served.admin("listprincs").split()
    assert "carol@TEST.REALM" not in served.admin("listprincs").split()
    assert server.search(sl.CONTAINER_DN, "(riv5Name=carol@TEST.REALM)") == []
    [e] = server.search(sl.CONTAINER_DN, "(riv5Name=dave@TEST.REALM)")
    assert e["dn"][0].startswith("riv5CanonicalName=dave@TEST.REALM,")
    obtain(served, "dave", PASSWORD)  # the renamed entry's salt was kept
    served.admin("delprinc -force dave")
    assert server.search(sl.CONTAINER_DN, "(riv5Name=dave@TEST.REALM)") == []
    # Password policies.
    served.admin("addpol -maxlife \"2 days\" -minlength 6 -maxfailure 3 strict")
    assert "Minimum password length: 6" in served.admin("getpol strict")
    served.admin("modpol -minlength 8 strict")
    assert "Minimum password length: 8" in served.admin("getpol strict")
    assert "strict" in served.admin("listpols").split()
    [p] = server.search(sl.CONTAINER_DN, "(objectClass=riv5PasswordPolicy)")
    assert p["riv5PwMinLength"] == ["8"] and p["riv5PwMaxFail"] == ["3"]
    served.admin("delpol -force strict")
    assert "strict" not in served.admin("listpols").split()


def test_impacket_gets_a_ticket(served, monkeypatch):
    pytest.importorskip("impacket")
    from impacket.krb5 import constants, kerberosv5
    from impacket.krb5.types import Principal
    real = socket.getaddrinfo

    def fake(host, port, *args, **kw):
        return real(host, served.kdc_port if port == 88 else port, *args, **kw)

    monkeypatch.setattr(kerberosv5.socket, "getaddrinfo", fake)
    client = Principal("alice", type=constants.PrincipalNameType.NT_PRINCIPAL.value)
    tgt, cipher, _, session = kerberosv5.getKerberosTGT(client, PASSWORD, served.name, "", "",
                                                        "", "127.0.0.1")
    assert tgt and session


def test_jdk_logs_in(served, tmp_path):
    javac, java = shutil.which("javac"), shutil.which("java")
    if not javac or not java:
        pytest.skip("no JDK")
    src = os.path.join(os.path.dirname(__file__), "..", "..", "interop", "peers", "LoginPeer.java")
    shutil.copy(src, tmp_path / "LoginPeer.java")
    r = subprocess.run([javac, "-d", str(tmp_path), str(tmp_path / "LoginPeer.java")],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    conf = tmp_path / "peer.conf"
    conf.write_text("[libdefaults]\n default_realm = TEST.REALM\n udp_preference_limit = 1\n"
                    "[realms]\n TEST.REALM = {\n  kdc = 127.0.0.1:%d\n }\n" % served.kdc_port)
    p = subprocess.run([java, "-Djava.security.krb5.conf=%s" % conf, "-cp", str(tmp_path),
                        "LoginPeer", "password", "alice", PASSWORD],
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "krbtgt/TEST.REALM@TEST.REALM" in p.stdout


def test_constrained_delegation_from_the_directory(served, tmp_path):
    # The delegation list is a string attribute of the proxy, stored in the directory.
    proxy = "proxy/svc.dir.test"
    served.addprinc(proxy, options="+ok_to_auth_as_delegate")
    served.addprinc("backend/x")
    served.addprinc("other/x")
    kt = str(tmp_path / "proxy.keytab")
    served.ktadd(proxy, kt)
    served.admin("setstr %s allowed_to_delegate_to backend/x@TEST.REALM" % proxy)
    cc = "FILE:" + str(tmp_path / "proxy.cc")
    served.run("tktobtain", "-f", "-k", "-t", kt, "-c", cc, proxy)
    ok = served.run("tktprobe", "-c", cc, "-k", kt, "-U", "alice", "-P", "backend/x",
                    check=False)
    assert ok.returncode == 0, ok.stderr
    refused = served.run("tktprobe", "-c", cc, "-k", kt, "-U", "alice", "-P", "other/x",
                         check=False)
    assert refused.returncode != 0


def test_lockout_is_kept_in_the_directory(served, server):
    served.admin("addpol -maxfailure 2 -lockoutduration 0 lockme")
    served.addprinc("locked", password=PASSWORD, options="-policy lockme +requires_preauth")
    for _ in range(2):
        status, _ = obtain(served, "locked", "wrong-password", check=False)
        assert status != 0
    [e] = server.search(sl.CONTAINER_DN, "(riv5CanonicalName=locked@TEST.REALM)")
    assert e["riv5FailCount"] == ["2"] and "riv5LastFailed" in e
    status, out = obtain(served, "locked", PASSWORD, check=False)
    assert status != 0 and "revoked" in out.lower()
    served.admin("modprinc -unlock locked")
    obtain(served, "locked", PASSWORD)
    [e] = server.search(sl.CONTAINER_DN, "(riv5CanonicalName=locked@TEST.REALM)")
    assert "riv5FailCount" not in e and "riv5LastSuccess" in e


def test_kdc_rides_out_a_directory_restart(served, server):
    obtain(served, "alice", PASSWORD)
    server.stop()
    # While the directory is down requests fail within a bounded time, and the KDC lives on.
    start = time.monotonic()
    status, _ = obtain(served, "alice", PASSWORD, check=False)
    assert status != 0
    assert time.monotonic() - start < 40
    assert served.kdc_proc.poll() is None
    assert "Can't contact LDAP server" in open(os.path.join(served.dir, "kdc.log")).read()
    # Requests that keep coming while the server comes back: the KDC reconnects by itself.
    errors = []
    stop = threading.Event()

    def load():
        while not stop.is_set():
            res = served.run("tktobtain", "-k", "-t", served.keytab, "host/svc.dir.test",
                             check=False, timeout=60)
            errors.append(res.returncode)

    worker = threading.Thread(target=load)
    worker.start()
    try:
        time.sleep(1)
        server.start()
        time.sleep(2)
    finally:
        stop.set()
        worker.join()
    assert served.kdc_proc.poll() is None
    obtain(served, "alice", PASSWORD)
    assert errors and errors[-1] == 0


def test_service_binds_with_the_stashed_password(server, tmp_path):
    # A KDC and the administration tools that bind as their own service DNs with simple binds,
    # their passwords stashed with dirstoretool stashsrvpw, over the loopback port.
    r = LdapRealm(tmp_path / "bound", server, name="BOUND.REALM",
                  module_extra="        ldap_kdc_dn = %s\n        ldap_admin_server_dn = %s\n"
                  % (sl.KDC_DN, sl.ADMIN_DN))
    # Create as the directory's root over ldapi; the services then use simple binds on TCP.
    r.create()
    with open(r.config) as f:
        text = f.read()
    with open(r.config, "w") as f:
        f.write(text.replace(server.ldapi, server.ldap))
    for dn in (sl.KDC_DN, sl.ADMIN_DN):
        child = r.spawn("dirstoretool", "stashsrvpw", "-f", r.srvpw_file, dn)
        for _ in range(2):
            child.expect("assword for \"%s\"" % dn)
            child.sendline(sl.SERVICE_PW)
        child.expect(pexpect.EOF)
        child.close()
        assert child.exitstatus == 0, child.before
    r.addprinc("bob", password=PASSWORD)
    try:
        r.start_kdc()
        obtain(r, "bob", PASSWORD)
    finally:
        r.stop()
    # A wrong stored password: the bind fails, and says so.
    with open(r.srvpw_file, "w") as f:
        f.write("%s#{HEX}%s\n" % (sl.ADMIN_DN, b"wrong".hex()))
    res = r.run("regctl.local", "-q", "getprinc bob", check=False)
    assert "bind to %s: Invalid credentials" % server.ldap in res.stderr, res.stderr


def test_constrained_delegation_from_the_directory(served, tmp_path):
    # The delegation list is a string attribute of the proxy's entry in the directory.
    proxy = "host/proxy.dir.test"
    keytab = str(tmp_path / "proxy.keytab")
    served.addprinc(proxy, options="+ok_to_auth_as_delegate")
    served.admin("setstr %s allowed_to_delegate_to host/svc.dir.test" % proxy)
    served.ktadd(proxy, keytab)
    cache = "FILE:" + str(tmp_path / "proxy.cc")
    served.run("tktobtain", "-f", "-k", "-t", keytab, "-c", cache, proxy)
    res = served.run("tktprobe", "-c", cache, "-k", keytab, "-U", "alice", "-P",
                     "host/svc.dir.test", check=False)
    assert res.returncode == 0, res.stderr
    # Another target is not in the list.
    served.addprinc("host/other.dir.test", options="")
    res = served.run("tktprobe", "-c", cache, "-k", keytab, "-U", "alice", "-P",
                     "host/other.dir.test", check=False)
    assert res.returncode == 1
    assert "constrained delegation failed" in res.stderr


def test_kdc_workers_each_reach_the_directory(server, tmp_path):
    r = LdapRealm(tmp_path / "workers", server, name="WORK.REALM")
    r.create()
    r.addprinc("wuser", password=PASSWORD)
    try:
        r.start_kdc("-w", "2")
        for _ in range(6):
            obtain(r, "wuser", PASSWORD)
    finally:
        r.stop()
