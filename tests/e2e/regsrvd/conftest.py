import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

from harness.fullrealm import FullRealm, have_full_realm  # noqa: E402
from harness.gokrb5 import build_go_peer  # noqa: E402
from harness.realm import have_programs, program, wait_for_port  # noqa: E402

needs_regsrvd = pytest.mark.skipif(
    not (have_full_realm() and have_programs("regsrvd", "regctl", "pwmend", "tktobtain")),
    reason="regsrvd or the network regctl is not built")

ADMIN_PW = "Admin-pw-1"
ACL = """\
# administrators
admin/admin@TEST.REALM *
reader/admin@TEST.REALM il
kiprop/*@TEST.REALM p
"""


class AdminRealm(FullRealm):
    """A realm with its KDC and regsrvd in the foreground, and an access-control file."""

    def start_admin(self, *args, acl=ACL):
        with open(self.acl, "w") as f:
            f.write(acl)
        log = open(os.path.join(self.dir, "regsrvd.out"), "w")
        self.regsrvd = subprocess.Popen([program("regsrvd"), "-nofork", *args], stdout=log,
                                        stderr=subprocess.STDOUT, env=self.env, cwd=self.dir,
                                        start_new_session=True)
        self.daemons.append((self.regsrvd, log))
        wait_for_port(self.admin_port, proc=self.regsrvd)
        return self.regsrvd

    def regctl(self, query, principal="admin/admin", password=ADMIN_PW, extra=(), check=True):
        args = ["-p", principal, *extra]
        if password is not None:
            args += ["-w", password]
        res = self.run("regctl", *args, "-q", query, check=False)
        if check:
            assert res.returncode == 0 and "while" not in res.stderr, res.stderr
        return res

    def admin_log(self):
        with open(os.path.join(self.dir, "admin.log")) as f:
            return f.read()


@pytest.fixture(scope="module")
def arealm(tmp_path_factory):
    r = AdminRealm(tmp_path_factory.mktemp("admin"), kdc_extra="")
    r.create()
    r.addprinc("admin/admin", password=ADMIN_PW)
    r.addprinc("reader/admin", password="Reader-pw-1")
    r.addprinc("carol", password="Carol-pw-1")
    r.start_kdc()
    r.start_admin()
    yield r
    r.stop()


@pytest.fixture(scope="session")
def chpw_gopeer(tmp_path_factory):
    """gokrb5's set-password client, built once (chpwgopeer.go)."""
    out = build_go_peer(tmp_path_factory, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "chpwgopeer.go"), "messages")

    def run(realm, principal, old, new, transport="udp", replay=False, host="127.0.0.1"):
        args = [out, realm.config, principal, realm.name, old, new,
                "%s:%d" % (host, realm.kpasswd_port), transport]
        if replay:
            args.append("replay")
        p = subprocess.run(args, capture_output=True, text=True, timeout=120)
        assert p.returncode == 0, p.stdout + p.stderr
        return p.stdout.splitlines()
    return run
