"""regsrvd with the network regctl, the client administration library and pwmend: requests
reach the database, each start-up mode authenticates, the access-control file, self-service
and the change-password principal's limits hold, weak calls are refused, passwords change over
UDP and TCP, and start-up failures and the stop give the expected messages and statuses."""

import os
import signal
import socket
import subprocess

import pexpect
import pytest

from conftest import ADMIN_PW, AdminRealm, needs_regsrvd
from harness.realm import arguments_while_confirming, have_programs, program

pytestmark = needs_regsrvd


def local(realm, query):
    return realm.admin(query)


@pytest.mark.parametrize("query,check,expect", [
    ("addprinc -pw Dave-pw-1 dave", "getprinc dave", "Principal: dave@TEST.REALM"),
    ('modprinc -maxlife "3 hours" +requires_preauth dave', "getprinc dave",
     "Maximum ticket life: 0 days 03:00:00"),
    ("addpol -minlength 8 strict", "getpol strict", "Minimum password length: 8"),
    ("modpol -minlength 9 strict", "getpol strict", "Minimum password length: 9"),
    ("modprinc -policy strict dave", "getprinc dave", "Policy: strict"),
    ("setstr dave color blue", "getstrs dave", "color: blue"),
])
def test_requests_reach_the_database(arealm, query, check, expect):
    arealm.regctl(query)
    assert expect in local(arealm, check)


def test_rename_delete_and_lists(arealm):
    arealm.regctl("addprinc -randkey erin")
    arealm.regctl("renprinc -force erin erin2")
    listed = local(arealm, "listprincs")
    assert "erin2@TEST.REALM" in listed and "erin@TEST.REALM" not in listed
    assert "erin2@TEST.REALM" in arealm.regctl("listprincs erin*").stdout
    arealm.regctl("delprinc -force erin2")
    assert "erin2@TEST.REALM" not in local(arealm, "listprincs")
    arealm.regctl("addpol gone")
    assert "gone" in arealm.regctl("listpols").stdout
    arealm.regctl("delpol -force gone")
    assert "gone" not in local(arealm, "listpols")


def test_password_change_and_keytab_requests(arealm, tmp_path):
    arealm.regctl("addprinc -pw Fred-pw-1 fred")
    arealm.regctl("cpw -pw Fred-pw-2 fred")
    kt = str(tmp_path / "fred.keytab")
    out = arealm.regctl("ktadd -k %s fred" % kt).stdout
    assert "added to keytab WRFILE:%s" % kt in out
    assert arealm.run("tktobtain", "-k", "-t", kt, "fred", check=False).returncode == 0
    arealm.regctl("ktremove -k %s fred all" % kt)
    assert "fred@" not in arealm.run("tktshow", "-k", kt, check=False).stdout


def test_getprivs_and_refusals_by_the_access_file(arealm):
    assert "current privileges: INQUIRE ADD MODIFY DELETE" in arealm.regctl("getprivs").stdout
    out = arealm.regctl("getprivs", principal="reader/admin", password="Reader-pw-1").stdout
    assert "current privileges: INQUIRE" in out
    assert "Principal: carol@TEST.REALM" in arealm.regctl(
        "getprinc carol", principal="reader/admin", password="Reader-pw-1").stdout
    res = arealm.regctl("addprinc -randkey mallory", principal="reader/admin",
                        password="Reader-pw-1", check=False)
    assert "Operation requires the add privilege" in res.stderr
    assert "mallory@TEST.REALM" not in local(arealm, "listprincs")
    assert "Unauthorized request: kadm5_create_principal, mallory@TEST.REALM, " \
           "client=reader/admin@TEST.REALM, service=regctl/admin@TEST.REALM, addr=127.0.0.1" \
           in arealm.admin_log()


def test_self_service_changes_only_its_own_password(arealm):
    arealm.regctl("cpw -pw Carol-pw-2 carol", principal="carol", password="Carol-pw-1")
    res = arealm.regctl("cpw -pw Nope-pw-1 reader/admin", principal="carol",
                        password="Carol-pw-2", check=False)
    assert "Operation requires the change-password privilege" in res.stderr
    arealm.regctl("cpw -pw Carol-pw-1 carol", principal="carol", password="Carol-pw-2")


def probe(realm, *args):
    res = subprocess.run([program("kadm5_probe"), *args], capture_output=True, text=True,
                         env=realm.env, timeout=60)
    return res.stdout.strip()


@pytest.mark.skipif(not have_programs("kadm5_probe"), reason="kadm5_probe is not built")
def test_change_password_service_allows_only_self_service(arealm):
    svc = "regctl/changepw@TEST.REALM"
    assert probe(arealm, svc, "carol", "Carol-pw-1", "getprinc", "carol") == "getprinc: ok"
    assert "Operation requires the inquire privilege" in \
        probe(arealm, svc, "admin/admin", ADMIN_PW, "getprinc", "carol")
    assert "privilege" in probe(arealm, svc, "admin/admin", ADMIN_PW, "delprinc", "carol")
    assert probe(arealm, svc, "carol", "Carol-pw-1", "cpw", "carol", "Carol-pw-3") == "cpw: ok"
    assert probe(arealm, svc, "carol", "Carol-pw-3", "cpw", "carol", "Carol-pw-1") == "cpw: ok"
    # The history principal is never an acceptable service.
    assert "init:" in probe(arealm, "regctl/history@TEST.REALM", "carol", "Carol-pw-1",
                            "getprivs", "carol")


def carol_cache(realm, tmp_path):
    """An environment whose default cache holds carol's ticket for regctl/admin."""
    kt = str(tmp_path / "carol.kt")
    realm.admin("ktadd -norandkey -k %s carol" % kt)
    cache = "FILE:" + str(tmp_path / "cc")
    env = dict(realm.env, RIV5CCNAME=cache)
    subprocess.run([program("tktobtain"), "-k", "-t", kt, "-S", "regctl/admin", "carol"],
                   env=env, check=True, capture_output=True)
    return env


@pytest.mark.skipif(not have_programs("kadm5_probe"), reason="kadm5_probe is not built")
def test_integrity_only_call_is_too_weak(arealm, tmp_path):
    env = carol_cache(arealm, tmp_path)
    res = subprocess.run([program("kadm5_probe"), "weak", "127.0.0.1", str(arealm.admin_port),
                          "regctl/admin@TEST.REALM"], env=env, capture_output=True, text=True)
    assert res.stdout.strip() == "getprivs: RPC: Authentication error; why = AUTH_TOOWEAK"
    assert "RPCSEC_GSS call without privacy" in arealm.admin_log()
    # With privacy, a procedure the program does not have is refused and logged.
    res = subprocess.run([program("kadm5_probe"), "weak", "127.0.0.1", str(arealm.admin_port),
                          "regctl/admin@TEST.REALM", "99", "privacy"], env=env,
                         capture_output=True, text=True)
    assert res.stdout.strip() == "getprivs: RPC: Procedure unavailable"
    assert "Invalid KADM5 procedure number: 127.0.0.1, 99" in arealm.admin_log()


def test_keytab_and_cache_start_up(arealm, tmp_path):
    kt = str(tmp_path / "admin.kt")
    arealm.admin("ktadd -norandkey -k %s admin/admin" % kt)
    out = arealm.regctl("getprivs", password=None, extra=["-k", "-t", kt]).stdout
    assert "current privileges:" in out
    cache = "FILE:" + str(tmp_path / "admin.cc")
    subprocess.run([program("tktobtain"), "-k", "-t", kt, "-c", cache, "-S", "regctl/admin",
                    "admin/admin"], env=arealm.env, check=True, capture_output=True)
    res = arealm.run("regctl", "-c", cache, "-q", "getprivs", check=False)
    assert "current privileges:" in res.stdout, res.stderr


def pwmend(realm, principal, old, new, env=None):
    child = pexpect.spawn(program("pwmend"), [principal], env=env or realm.env, cwd=realm.dir,
                          timeout=30, encoding="utf-8")
    child.expect("Password for %s" % principal)
    child.sendline(old)
    child.expect("Enter new password:")
    child.sendline(new)
    child.expect("Enter it again:")
    child.sendline(new)
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, child.before


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_pwmend_over_each_transport(arealm, transport):
    env = dict(arealm.env)
    if transport == "tcp":
        conf = os.path.join(arealm.dir, "tcp.conf")
        with open(arealm.config) as f:
            text = f.read()
        with open(conf, "w") as f:
            f.write(text.replace("[libdefaults]\n", "[libdefaults]\n    udp_preference_limit = 1\n"))
        env["RIV5_CONFIG"] = conf
    name = "pw" + transport
    arealm.admin("addprinc -pw First-pw-1 %s" % name)
    status, out = pwmend(arealm, name, "First-pw-1", "Second-pw-2", env=env)
    assert status == 0 and "Password changed." in out
    assert "chpw request from 127.0.0.1 for %s@TEST.REALM: success" % name in arealm.admin_log()


def test_password_refused_by_policy_is_a_soft_error(arealm):
    arealm.admin("addpol -minlength 12 longpw")
    arealm.admin("addprinc -pw Long-enough-pw-1 -policy longpw grace")
    status, out = pwmend(arealm, "grace", "Long-enough-pw-1", "short1")
    assert status == 2
    assert "too short" in out.lower()


def start_fails(tmp_path, prepare, *args):
    r = AdminRealm(tmp_path / "r")
    r.create()
    prepare(r)
    res = subprocess.run([program("regsrvd"), "-nofork", *args], capture_output=True, text=True,
                         env=r.env, cwd=r.dir, timeout=60)
    return res


@pytest.mark.parametrize("case,args,expect", [
    ("usage", ["-bogus"], "Usage: regsrvd [-x db_args]*"),
    ("usage", ["-r"], "Usage: regsrvd"),
    ("acl", [], "Cannot initialize acl file"),
    ("keys", [], "Cannot set GSS-API authentication names."),
])
def test_start_up_failures(tmp_path, case, args, expect):
    def prepare(r):
        if case == "acl":
            with open(r.acl, "w") as f:
                f.write("admin/admin@TEST.REALM zz\n")
        else:
            with open(r.acl, "w") as f:
                f.write("admin/admin@TEST.REALM *\n")
        if case == "keys":
            r.admin("delprinc -force regctl/admin")
    res = start_fails(tmp_path, prepare, *args)
    assert res.returncode == 1
    assert expect in res.stderr


def test_stop_signal_ends_with_status_2(tmp_path):
    r = AdminRealm(tmp_path / "stop")
    r.create()
    proc = r.start_admin()
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 2
    assert "finished, exiting" in r.admin_log()
    r.stop()


@pytest.mark.skipif(not have_programs("kadm5_probe"), reason="kadm5_probe is not built")
@pytest.mark.parametrize("new,code,text", [
    ("Util-pw-ok-2", "cpwutil: ok", "Password changed."),
    # The numbers come from the policy, read back over the same connection.
    ("short", "cpwutil: Password is too short", "New password is too short; it must be at least 10 characters long."),
])
def test_client_chpass_util_texts(arealm, new, code, text):
    if "utilpol" not in local(arealm, "listpols"):
        arealm.admin("addpol -minlength 10 utilpol")
        arealm.admin("addprinc -pw Util-pw-ok-1 -policy utilpol utiluser")
    out = probe(arealm, "regctl/admin@TEST.REALM", "admin/admin", ADMIN_PW, "cpwutil",
                "utiluser", new)
    assert out.splitlines() == ["text: " + text, code]


@pytest.mark.skipif(not socket.has_ipv6, reason="no IPv6")
def test_ipv6_caller_in_the_failure_line(arealm):
    server = ["-s", "[::1]:%d" % arealm.admin_port]
    assert "current privileges: INQUIRE" in arealm.regctl(
        "getprivs", principal="reader/admin", password="Reader-pw-1", extra=server).stdout
    res = arealm.regctl("addprinc -randkey sixer", principal="reader/admin",
                        password="Reader-pw-1", extra=server, check=False)
    assert "Operation requires the add privilege" in res.stderr
    assert "Unauthorized request: kadm5_create_principal, sixer@TEST.REALM, " \
           "client=reader/admin@TEST.REALM, service=regctl/admin@TEST.REALM, addr=::1" \
           in arealm.admin_log()


@pytest.mark.skipif(not have_programs("kadm5_probe"), reason="kadm5_probe is not built")
def test_init_checks_the_api_version(arealm, tmp_path):
    env = carol_cache(arealm, tmp_path)
    cases = [("0x12345704", "ok"), ("0x12345702", "ok"),
             ("0x12345701", "API version is too old for the server"),
             ("0x12345705", "API version is too new for the server"),
             ("0x12345602", "Invalid API version")]
    for version, text in cases:
        res = subprocess.run([program("kadm5_probe"), "weak", "127.0.0.1", str(arealm.admin_port),
                              "regctl/admin@TEST.REALM", "13", "privacy", version], env=env,
                             capture_output=True, text=True, timeout=60)
        assert res.stdout.strip() == "success: " + text, version


def test_long_target_is_cut_in_the_failure_line(arealm):
    name = "n" * 200
    res = arealm.regctl("addprinc -randkey %s" % name, principal="reader/admin",
                        password="Reader-pw-1", check=False)
    assert "Operation requires the add privilege" in res.stderr
    assert "Unauthorized request: kadm5_create_principal, %s..., client=reader/admin@TEST.REALM," \
        % ("n" * 125) in arealm.admin_log()


def test_network_regctl_scrubs_its_password_and_query(arealm):
    """-w and a -q text carrying -pw are gone from the process's arguments while it runs."""
    seen, err = arguments_while_confirming(
        [program("regctl"), "-p", "admin/admin", "-w", ADMIN_PW, "-q", "delprinc scrubme-net"],
        arealm.env, arealm.dir)
    assert ADMIN_PW not in seen and "scrubme-net" not in seen
    assert 'Principal "scrubme-net@TEST.REALM" not deleted\n' in err


@pytest.mark.skipif(not have_programs("kadm5_probe"), reason="kadm5_probe is not built")
def test_self_service_limits(arealm):
    arealm.admin('addpol -minlife "1 hour" selfpol')
    arealm.admin("addpol otherpol")
    arealm.admin("addprinc -pw Sam-pw-1 -policy selfpol sam")
    as_sam = dict(principal="sam", password="Sam-pw-1", check=False)
    # Inside the minimum life its own change is refused, unless a change is required.
    res = arealm.regctl("cpw -pw Sam-pw-2 sam", **as_sam)
    assert "Current password's minimum life has not expired" in res.stderr
    arealm.admin("modprinc +needchange sam")
    # Tickets then come only for the change-password service.
    assert "Password has expired" in arealm.regctl("getprivs", **as_sam).stderr
    assert probe(arealm, "regctl/changepw@TEST.REALM", "sam", "Sam-pw-1", "cpw", "sam",
                 "Sam-pw-2") == "cpw: ok"
    as_sam["password"] = "Sam-pw-2"
    # Its own policy may be read without the inquire right; another may not.
    assert "Policy: selfpol" in arealm.regctl("getpol selfpol", **as_sam).stdout
    assert "Operation requires the inquire privilege" in \
        arealm.regctl("getpol otherpol", **as_sam).stderr
    # Rename needs both the delete and the add right.
    res = arealm.regctl("renprinc -force carol carol2", principal="reader/admin",
                        password="Reader-pw-1", check=False)
    assert "Insufficient authorization for operation" in res.stderr
    assert "carol@TEST.REALM" in local(arealm, "listprincs")


def test_key_string_and_lock_requests(arealm, tmp_path):
    arealm.regctl("addprinc -randkey rk")
    assert 'Key for "rk@TEST.REALM" randomized.' in arealm.regctl("cpw -randkey -keepold rk").stdout
    assert "Number of keys: 4" in local(arealm, "getprinc rk")
    assert 'Old keys for principal "rk@TEST.REALM" purged.' in \
        arealm.regctl("purgekeys -keepkvno 2 rk").stdout
    assert "Number of keys: 2" in local(arealm, "getprinc rk")
    arealm.regctl("setstr rk color red")
    assert 'Attribute removed from principal "rk@TEST.REALM".' in \
        arealm.regctl("delstr rk color").stdout
    assert "color" not in local(arealm, "getstrs rk")
    # The database lock is the local build's; the network build gets the library's refusal.
    assert "lock: Operation not supported" in arealm.regctl("lock", check=False).stderr
    assert arealm.regctl("unlock").stderr == ""
    # -norandkey is no option of the network ktadd: it ends the options as a principal name.
    kt = str(tmp_path / "rk.kt")
    res = arealm.regctl("ktadd -k %s -norandkey rk" % kt, check=False)
    assert "Principal -norandkey does not exist." in res.stderr
