"""regsrvd's start-up table: each way start-up can fail gives its message and status 1, and a
running server reopens its log on SIGHUP and keeps serving."""

import os
import signal
import subprocess
import time

import pytest

from conftest import ADMIN_PW, AdminRealm, needs_regsrvd
from harness.realm import program

pytestmark = needs_regsrvd

GOOD_ACL = "admin/admin@TEST.REALM *\n"


def without_line(path, relation):
    with open(path) as f:
        lines = f.readlines()
    with open(path, "w") as f:
        f.writelines(l for l in lines if not l.strip().startswith(relation + " "))


def no_acl_relation(r):
    without_line(r.kdc_profile, "acl_file")


def no_realm(r):
    # Neither a default realm nor "-r": the configuration has no realm to serve.
    without_line(r.config, "default_realm")


def acl_file_missing(r):
    os.unlink(r.acl)


def acl_is_a_directory(r):
    os.unlink(r.acl)
    os.mkdir(r.acl)


def acl_syntax(r):
    with open(r.acl, "w") as f:
        f.write("admin/admin@TEST.REALM zz\n")


def database_missing(r):
    for name in os.listdir(r.dir):
        if name.startswith("principal"):
            path = os.path.join(r.dir, name)
            if os.path.isdir(path):
                import shutil
                shutil.rmtree(path)
            else:
                os.unlink(path)


def no_admin_keys(r):
    r.admin("delprinc -force regctl/admin")


def no_changepw_keys(r):
    r.admin("delprinc -force regctl/changepw")


def nothing(r):
    pass


START_FAILURES = [
    # (case, prepare, args, texts on standard error)
    ("unknown option", nothing, ["-bogus"], ["Usage: regsrvd [-x db_args]* [-r realm] [-m]"]),
    ("value missing", nothing, ["-r"], ["Usage: regsrvd"]),
    ("word after options", nothing, ["-r", "TEST.REALM", "extra"], ["Usage: regsrvd"]),
    ("no access-control relation", no_acl_relation, [],
     ["regsrvd: Missing required configuration values (2000) while initializing, aborting"]),
    # The administration library needs the realm itself, so its own refusal comes first.
    ("no realm", no_realm, [],
     ["regsrvd: Required configuration parameters are missing while initializing, aborting"]),
    ("access-control file missing", acl_file_missing, [],
     ["regsrvd: Cannot initialize acl file: "]),
    ("access-control file unreadable", acl_is_a_directory, [],
     ["regsrvd: Cannot initialize acl file: "]),
    ("access-control syntax", acl_syntax, [], ["regsrvd: Cannot initialize acl file: "]),
    ("database missing", database_missing, [], ["while initializing, aborting"]),
    ("no regctl/admin keys", no_admin_keys, [],
     ["regsrvd: Cannot set GSS-API authentication names."]),
    ("no regctl/changepw keys", no_changepw_keys, [],
     ["regsrvd: Cannot set GSS-API authentication names."]),
    ("port out of range", nothing, ["-port", "70000"], ["while initializing network, aborting"]),
]


@pytest.mark.parametrize("case,prepare,args,texts", START_FAILURES,
                         ids=[c[0] for c in START_FAILURES])
def test_start_up_failure(tmp_path, case, prepare, args, texts):
    r = AdminRealm(tmp_path / "r")
    r.create()
    with open(r.acl, "w") as f:
        f.write(GOOD_ACL)
    prepare(r)
    res = subprocess.run([program("regsrvd"), "-nofork", *args], capture_output=True, text=True,
                         env=r.env, cwd=r.dir, timeout=60)
    assert res.returncode == 1, res.stderr
    for text in texts:
        assert text in res.stderr
    if texts[0].startswith("Usage"):
        assert res.stderr.endswith("Look at each database documentation for supported arguments\n")


def test_sighup_reopens_the_log(tmp_path):
    r = AdminRealm(tmp_path / "hup")
    r.create()
    r.addprinc("admin/admin", password=ADMIN_PW)
    r.start_kdc()
    proc = r.start_admin(acl=GOOD_ACL)
    try:
        log = os.path.join(r.dir, "admin.log")
        assert "starting" in r.admin_log()
        os.rename(log, log + ".old")
        proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 20
        while not os.path.exists(log) and time.time() < deadline:
            time.sleep(0.1)
        assert os.path.exists(log), "the log was not reopened"
        # Still serving, and its lines go to the new file.
        r.regctl("addprinc -randkey afterhup", principal="admin/admin")
        assert proc.poll() is None
        assert "afterhup@TEST.REALM" in r.admin_log()
        with open(log + ".old") as f:
            assert "afterhup" not in f.read()
        assert "afterhup@TEST.REALM" in r.admin("listprincs")
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 2
    finally:
        r.stop()
