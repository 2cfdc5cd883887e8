"""becomeuser installed set-user-id root, run by real unprivileged users of a sandbox (see
sandbox.py) against a realm of our own ticketsrvd with a host keytab."""

import os
import re
import shutil
import socket
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.dirname(__file__))

from harness.fullrealm import have_full_realm, host_realm, program  # noqa: E402
from sandbox import Sandbox  # noqa: E402

REALM = "TEST.REALM"
HOST = socket.gethostname().lower()
PW = {"alice": "Alice-pw-1", "bob": "Bob-pw-22", "carol": "Carol-pw-333"}

pytestmark = pytest.mark.skipif(
    not (have_full_realm() and os.access(program("becomeuser"), os.X_OK)),
    reason="becomeuser or the realm programs are not built")

AUTH_NOTICE = "<37>"   # LOG_AUTH | LOG_NOTICE
AUTH_WARNING = "<36>"  # LOG_AUTH | LOG_WARNING


class Host:
    """The realm, the sandbox and its users."""

    def __init__(self, base):
        self.keytab = os.path.join(str(base), "host.keytab")
        self.realm = host_realm(os.path.join(str(base), "realm"), PW, "host", self.keytab,
                                libdefaults="    default_keytab_name = FILE:%s\n" % self.keytab)
        self.realm.addprinc("alice/admin", password="Alice-admin-pw")
        self.box = None
        try:
            self.box = Sandbox(program("becomeuser"))
            self.config = os.path.join(self.box.base, "riv5.conf")
            shutil.copy(self.realm.config, self.config)
            os.chmod(self.config, 0o644)
            shutil.copy(self.realm.config, os.path.join(self.box.etc, "riv5.conf"))
            self.uid = {u: self.box.add_user(u) for u in PW}
            self.uid["dave"] = self.box.add_user("dave", shell="/bin/false")
        except BaseException:
            self.close()
            raise

    def home(self, user):
        return os.path.join(self.box.home, user)

    def user_env(self, user, **extra):
        env = {"RIV5_CONFIG": self.config}
        env.update(extra)
        return env

    def obtain_tickets(self, user, *args, password=None):
        """tktobtain as user into its default cache (or -c in args)."""
        res = self.box.run(user, [program("tktobtain"), *args, user],
                           input=(password or PW[user]) + "\n", extra_env=self.user_env(user))
        assert res.returncode == 0, res.stderr
        return res

    def purge(self, user):
        self.box.run(user, [program("tktpurge")], extra_env=self.user_env(user))

    def become(self, user, *args, input=None, env=None):
        extra = dict(env or {})
        return self.box.run(user, [self.box.program, *args], input=input, extra_env=extra)

    def set_files(self, user, k5login=None, k5users=None, owner=None):
        for name, text in ((".k5login", k5login), (".k5users", k5users)):
            path = os.path.join(self.home(user), name)
            if text is None:
                if os.path.exists(path):
                    os.unlink(path)
            else:
                self.box.write_file(path, text, self.uid[user] if owner is None else owner)

    def target_caches(self, user):
        return sorted(n for n in os.listdir("/tmp") if n.startswith("riv5cc_%d." % self.uid[user]))

    def list_cache(self, path):
        res = self.realm.run("tktshow", "-c", "FILE:" + path, check=False)
        return res.stdout

    def kdc_lines(self):
        with open(os.path.join(self.realm.dir, "kdc.log")) as f:
            return f.read().splitlines()

    def close(self):
        self.realm.stop()
        if self.box is not None:
            self.box.close()


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    h = Host(tmp_path_factory.mktemp("becomeuser"))
    yield h
    h.close()


@pytest.fixture(autouse=True)
def clean_state(host):
    for u in PW:
        host.set_files(u)
        host.purge(u)
    for u in ("alice", "bob", "carol", "dave"):
        for n in host.target_caches(u):
            os.unlink(os.path.join("/tmp", n))
    host.box.syslog()
    yield


ALICE = "alice@" + REALM


def test_usage_errors(host):
    cases = [
        (["-D"], 2, None),
        (["bob", "-l", "12345678901234"], 2, "Bad lifetime value (bad-time hours?)\n"),
        (["bob", "-l", "0"], 2, "Bad lifetime value (0 hours?)\n"),
        (["-z", "-Z"], 2, "-Z option is mutually exclusive with -z.\n"),
        (["bob", "-c", "nocolon"], 2, "malformed credential cache name nocolon\n"),
        (["bob", "-c", "FILE:/nonexistent/cc"], 1, "while looking for credentials file /nonexistent/cc"),
        (["bob", "stray"], 2, None),
        (["nosuchuser-xyz"], 1, "becomeuser: unknown login nosuchuser-xyz\n"),
    ]
    for args, status, text in cases:
        res = host.become("alice", *args)
        assert res.returncode == status, (args, res.stderr)
        if status == 2:
            assert "Usage: becomeuser [target user] [-n principal]" in res.stderr
        if text:
            assert text in res.stderr, (args, res.stderr)
    assert host.box.syslog() == []


def test_self_needs_no_authorization(host):
    res = host.become("alice", ".", "-e", "/bin/sh", "-c", "id -u; exit 3")
    assert res.returncode == 3
    assert res.stdout.split() == [str(host.uid["alice"])]
    assert "Leaving uid as alice (%d)\n" % host.uid["alice"] in res.stderr
    res = host.become("alice", ".", "-q", "-e", "/bin/sh", "-c", "kill -TERM $$")
    assert res.returncode == 15
    assert res.stderr == ""
    assert host.box.syslog() == []
    assert host.target_caches("alice") == []


def test_stopped_command_stops_the_program_too(host):
    """The parent follows its child's job-control stop and, once continued, continues it."""
    import signal
    import subprocess
    import time
    proc = subprocess.Popen(host.box.argv("alice", [host.box.program, ".", "-q", "-e", "/bin/sh", "-c",
                                                    'kill -STOP $$; echo resumed']),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=host.box.env("alice"))

    def state():
        with open("/proc/%d/stat" % proc.pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    deadline = time.monotonic() + 20
    while state() != "T":
        assert time.monotonic() < deadline, "becomeuser did not stop with its child"
        time.sleep(0.05)
    os.kill(proc.pid, signal.SIGCONT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert out == "resumed\n"


def test_k5login_with_tgt_normal_path(host):
    host.obtain_tickets("alice")
    host.set_files("bob", k5login=ALICE + "\n")
    before = len(host.kdc_lines())
    script = ('id -u; id -g; echo "$RIV5CCNAME"; echo "$USER $HOME $SHELL"; '
              'f=${RIV5CCNAME#FILE:}; stat -c "%u %a" "$f"; echo "ENV=$ENV"')
    # None of these may steer the program while it runs as root.
    res = host.become("alice", "bob", "-e", "/bin/sh", "-c", script, env={
        "RIV5_CONFIG": "/nonexistent.conf", "RIV5_KTNAME": "FILE:/nonexistent.keytab",
        "RIV5CCNAME": "FILE:/nonexistent.cc", "ENV": "/tmp/envfile"})
    assert res.returncode == 0, res.stderr
    out = res.stdout.splitlines()
    uid = host.uid["bob"]
    assert out[0] == str(uid) and out[1] == str(uid)
    assert re.fullmatch(r"FILE:/tmp/riv5cc_%d\.\d+" % uid, out[2])
    assert out[3] == "bob %s /bin/sh" % host.home("bob")
    assert out[4] == "%d 600" % uid
    assert out[5] == "ENV=/tmp/envfile"   # a .k5login command keeps the environment
    assert res.stderr == (
        "Authenticated %s\n"
        "Account bob: authorization for %s for execution of\n"
        "               /bin/sh successful\n"
        "Changing uid to bob (%d)\n" % (ALICE, ALICE, uid))
    # The host ticket came from the KDC; the cache is gone after the command.
    assert any("host/%s@%s" % (HOST, REALM) in line for line in host.kdc_lines()[before:])
    assert host.target_caches("bob") == []
    log = host.box.syslog()
    assert any(m.startswith(AUTH_NOTICE) and
               "becomeuser[" in m and
               m.endswith("'becomeuser bob' authenticated %s for alice" % ALICE) for m in log), log
    assert any(m.startswith(AUTH_NOTICE) and m.endswith(
        "Account bob: authorization for %s for execution of /bin/sh successful" % ALICE)
        for m in log), log


def test_fast_path_and_kept_cache(host):
    host.obtain_tickets("alice")
    res = host.box.run("alice", [program("tktprobe"), "host/%s@%s" % (HOST, REALM)],
                       extra_env=host.user_env("alice"))
    assert res.returncode == 0, res.stderr
    host.set_files("bob", k5login=ALICE + "\n")
    before = len(host.kdc_lines())
    res = host.become("alice", "bob", "-k", "-e", "/bin/true")
    assert res.returncode == 0, res.stderr
    assert "Authenticated %s\n" % ALICE in res.stderr
    assert host.kdc_lines()[before:] == []
    # -k: the cache stays, owned by bob, with alice's tickets.
    caches = host.target_caches("bob")
    assert len(caches) == 1
    path = os.path.join("/tmp", caches[0])
    st = os.stat(path)
    assert st.st_uid == host.uid["bob"] and st.st_mode & 0o777 == 0o600
    listing = host.list_cache(path)
    assert "krbtgt/%s@%s" % (REALM, REALM) in listing and "host/%s@%s" % (HOST, REALM) in listing
    log = host.box.syslog()
    assert any(m.endswith("Account bob: authorization for %s for execution of /bin/true successful"
                          % ALICE) for m in log), log


def test_password_path(host):
    host.set_files("bob", k5login=ALICE + "\n")
    res = host.become("alice", "bob", "-e", "/bin/true", input=PW["alice"] + "\n")
    assert res.returncode == 0, res.stderr
    assert "Kerberos password for %s: " % ALICE in res.stdout + res.stderr
    assert "WARNING: Your password may be exposed if you enter it here and are logged \n" in res.stderr
    # The same with the principal named by -n.
    res = host.become("alice", "bob", "-n", ALICE, "-e", "/bin/true", input=PW["alice"] + "\n")
    assert res.returncode == 0, res.stderr
    assert "Authenticated %s\n" % ALICE in res.stderr
    res = host.become("alice", "bob", "-e", "/bin/true", input="wrong-password\n")
    assert res.returncode == 1
    assert "becomeuser: Password incorrect\n" in res.stderr
    assert "Authentication failed.\n" in res.stderr
    assert host.target_caches("bob") == []
    log = host.box.syslog()
    assert any(m.startswith(AUTH_WARNING) and
               m.endswith("'becomeuser bob' authentication failed for alice") for m in log), log


def test_closest_principal_of_the_files(host):
    # No tickets for either listed principal: the one with the fewest components that extends
    # alice is chosen, and its password asked for.
    host.set_files("bob", k5login="alice/admin@%s\nalice/root@%s\n" % (REALM, REALM))
    res = host.become("alice", "bob", "-e", "/bin/true", input="Alice-admin-pw\n")
    assert res.returncode == 0, res.stderr
    assert "Kerberos password for alice/admin@%s: " % REALM in res.stdout
    assert "Authenticated alice/admin@%s\n" % REALM in res.stderr


def test_refusals_remove_the_target_cache(host):
    host.obtain_tickets("alice")
    # Nobody of alice's in the files: the choice already refuses.
    host.set_files("bob", k5login="carol@%s\n" % REALM)
    res = host.become("alice", "bob", "-e", "/bin/true")
    assert res.returncode == 1
    assert res.stderr == "account bob: authorization failed\n"
    # -n skips the choice; the authorization after authentication refuses.
    res = host.become("alice", "bob", "-n", ALICE)
    assert res.returncode == 1
    assert "Authenticated %s\n" % ALICE in res.stderr
    assert "Account bob: authorization of %s failed\n" % ALICE in res.stderr
    assert host.target_caches("bob") == []
    log = host.box.syslog()
    assert any(m.startswith(AUTH_WARNING) and
               m.endswith("Account bob: authorization of %s failed" % ALICE) for m in log), log
    # A .k5login owned by someone else authorizes nobody.
    host.set_files("bob", k5login=ALICE + "\n", owner=host.uid["carol"])
    res = host.become("alice", "bob", "-e", "/bin/true")
    assert res.returncode == 1
    assert res.stderr == "account bob: authorization failed\n"
    # A target whose shell is not a listed one.
    path = os.path.join(host.home("dave"), ".k5login")
    host.box.write_file(path, ALICE + "\n", host.uid["dave"])
    res = host.become("alice", "dave")
    assert res.returncode == 1
    assert "becomeuser: permission denied (shell).\n" in res.stderr
    assert host.target_caches("dave") == []
    os.unlink(path)


def test_k5users_command_list_and_environment(host):
    host.obtain_tickets("alice")
    host.set_files("bob", k5users="%s id env\n" % ALICE)
    env = {"ENV": "/tmp/e", "BASH_ENV": "/tmp/b", "IFS": "x", "LD_RIV5_TEST": "1", "KEEP_ME": "yes"}
    res = host.become("alice", "bob", "-e", "env", env=env)
    assert res.returncode == 0, res.stderr
    assert ("Account bob: authorization for %s for execution of\n"
            "               /bin/env successful\n" % ALICE) in res.stderr
    got = dict(line.split("=", 1) for line in res.stdout.splitlines() if "=" in line)
    assert got["PATH"] == "/bin:/local/bin"
    assert got["USER"] == "bob" and got["KEEP_ME"] == "yes"
    assert got["RIV5CCNAME"].startswith("FILE:/tmp/riv5cc_%d." % host.uid["bob"])
    for name in ("ENV", "BASH_ENV", "IFS", "LD_RIV5_TEST"):
        assert name not in got
    res = host.become("alice", "bob", "-e", "cat")
    assert res.returncode == 1
    # cat is in nobody's list: the choice finds no principal for it.
    assert res.stderr == "account bob: authorization failed\n"
    res = host.become("alice", "bob", "-n", ALICE, "-e", "cat")
    assert res.returncode == 1
    assert "Account bob: authorization for %s for execution of cat failed\n" % ALICE in res.stderr
    log = host.box.syslog()
    assert any(m.endswith("Account bob: authorization for %s for execution of cat failed" % ALICE)
               for m in log), log
    # A command that cannot be found gives its error text.
    host.set_files("bob", k5users="%s nosuchcmd-xyz\n" % ALICE)
    res = host.become("alice", "bob", "-n", ALICE, "-e", "nosuchcmd-xyz")
    assert res.returncode == 1
    assert "Error: not found ->  /bin/nosuchcmd-xyz  /local/bin/nosuchcmd-xyz \n" in res.stderr
    assert host.target_caches("bob") == []


def test_no_files(host):
    # A command with neither file is refused; a login maps bob@REALM to bob.
    res = host.become("alice", "bob", "-e", "/bin/true")
    assert res.returncode == 1
    assert res.stderr == "account bob: authorization failed\n"
    res = host.become("alice", "bob", input=PW["bob"] + "\n")
    assert res.returncode == 0, res.stderr
    assert "Authenticated bob@%s\n" % REALM in res.stderr
    assert "Account bob: authorization for bob@%s successful\n" % REALM in res.stderr


def test_z_and_Z(host):
    host.obtain_tickets("alice")
    host.set_files("bob", k5login=ALICE + "\n")
    res = host.become("alice", "bob", "-k", "-z", "-e", "/bin/true")
    assert res.returncode == 0, res.stderr
    (kept,) = host.target_caches("bob")
    assert "krbtgt/%s@%s" % (REALM, REALM) in host.list_cache("/tmp/" + kept)
    os.unlink("/tmp/" + kept)
    res = host.become("alice", "bob", "-k", "-Z", "-e", "/bin/true")
    assert res.returncode == 0, res.stderr
    (kept,) = host.target_caches("bob")
    listing = host.list_cache("/tmp/" + kept)
    assert ALICE in listing and "krbtgt/" not in listing


def test_other_source_cache(host):
    cc = "/tmp/riv5cc_%d_other" % host.uid["alice"]
    host.obtain_tickets("alice", "-c", "FILE:" + cc)
    host.set_files("bob", k5login=ALICE + "\n")
    try:
        res = host.become("alice", "bob", "-c", "FILE:" + cc, "-e", "/bin/true")
        assert res.returncode == 0, res.stderr
        assert "Authenticated %s\n" % ALICE in res.stderr
    finally:
        os.unlink(cc)


def test_links_at_the_candidate_names_are_never_followed(host):
    host.obtain_tickets("alice")
    host.set_files("bob", k5login=ALICE + "\n")
    uid = host.uid["bob"]
    victim = os.path.join(host.box.base, "victim")
    with open(victim, "w") as f:
        f.write("precious\n")
    first, second = "/tmp/riv5cc_%d.1" % uid, "/tmp/riv5cc_%d.2" % uid
    os.symlink(victim, first)
    os.symlink("/tmp/riv5cc_nothing-here-%d" % uid, second)
    try:
        res = host.become("alice", "bob", "-k", "-e", "/bin/sh", "-c", 'echo "$RIV5CCNAME"')
        assert res.returncode == 0, res.stderr
        assert res.stdout.strip() == "FILE:/tmp/riv5cc_%d.3" % uid
        assert open(victim).read() == "precious\n"
        assert not os.path.exists("/tmp/riv5cc_nothing-here-%d" % uid)
    finally:
        os.unlink(first)
        os.unlink(second)


def test_root_as_invoking_user(host):
    cc = os.path.join(host.box.base, "root.cc")
    res = host.realm.run("tktobtain", "-c", "FILE:" + cc, "alice", input=PW["alice"] + "\n")
    # Root becoming bob: no authentication; only bob's tickets could be copied (none here).
    res = host.box.run(None, [host.box.program, "bob", "-c", "FILE:" + cc, "-k", "-e", "/bin/sh",
                              "-c", 'id -u; echo "$RIV5CCNAME"'])
    assert res.returncode == 0, res.stderr
    out = res.stdout.split()
    assert out[0] == str(host.uid["bob"])
    listing = host.list_cache(out[1][len("FILE:"):])
    assert "krbtgt/" not in listing
    # With -n and the password, root gets a ticket-granting ticket for the principal.
    res = host.box.run(None, [host.box.program, "bob", "-c", "FILE:" + cc, "-n", "bob", "-k", "-e",
                              "/bin/sh", "-c", 'echo "$RIV5CCNAME"'], input=PW["bob"] + "\n")
    assert res.returncode == 0, res.stderr
    assert "WARNING: Your password may be exposed if you enter it here and are logged\n" in res.stderr
    assert "Kerberos password for bob@%s: " % REALM in res.stdout
    listing = host.list_cache(re.search(r"FILE:(\S+)", res.stdout).group(1))
    assert "krbtgt/%s@%s" % (REALM, REALM) in listing
    # Root becoming root keeps the cache's principal and all its tickets.
    res = host.box.run(None, [host.box.program, "root", "-c", "FILE:" + cc, "-e", "/bin/sh", "-c",
                              'id -u; tktshow_out=$(%s); echo "$tktshow_out"' % program("tktshow")])
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[0] == "0"
    assert ALICE in res.stdout and "krbtgt/%s@%s" % (REALM, REALM) in res.stdout
    assert host.box.syslog() == []
