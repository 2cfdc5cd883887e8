import os
import re
import socket
import sys

import pexpect
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

from harness.realm import Realm, have_programs, program  # noqa: E402

needs_regctl = pytest.mark.skipif(not have_programs("regctl.local", "storetool"),
                                  reason="regctl.local or storetool is not built")

MASTER_PASSWORD = "m4ster-Pass"
PROMPT = "regctl.local:  "
AUTH_LINE = "Authenticating as principal root/admin@TEST.REALM with password.\n"


class AdminRealm(Realm):
    """A realm made by storetool, administered with regctl.local."""

    def create(self):
        res = self.run("storetool", "create", "-s", "-P", MASTER_PASSWORD, check=False)
        assert res.returncode == 0, res.stderr

    @property
    def env(self):
        env = super().env
        env["USER"] = "root"
        env["TZ"] = "UTC"
        return env

    def regctl(self, query, *args, input=None, env=None, check_auth=True):
        """regctl.local -q QUERY: (stdout without the authentication line, stderr, status)."""
        argv = [*args, "-q", query] if query is not None else list(args)
        res = self.run_regctl(argv, input=input, env=env)
        out = res.stdout
        if check_auth and out.startswith(AUTH_LINE):
            out = out[len(AUTH_LINE):]
        return out, res.stderr, res.returncode

    def run_regctl(self, argv, input=None, env=None, name="regctl.local"):
        import subprocess
        e = self.env if env is None else env
        return subprocess.run([program(name), *argv], input=input, capture_output=True,
                              text=True, env=e, cwd=self.dir, timeout=60)

    def ok(self, query, *args):
        """Runs a query that must succeed silently on standard error; returns standard output."""
        out, err, rc = self.regctl(query, *args)
        assert rc == 0, (query, out, err)
        # add_principal without a policy warns; that is not a failure.
        err = re.sub(r"^WARNING: no policy specified for \S+; defaulting to no policy\n", "", err)
        assert err == "", (query, err)
        return out

    def getprinc(self, name):
        """get_principal of name as a field -> text dictionary (keys as a list)."""
        out = self.ok("getprinc " + name)
        fields, keys = {}, []
        for line in out.splitlines():
            if line.startswith("Key: "):
                keys.append(line[len("Key: "):])
                continue
            if line.startswith("Attributes:"):
                fields["Attributes"] = line[len("Attributes:"):].strip()
                continue
            k, _, v = line.partition(": ")
            fields[k] = v
        fields["keys"] = keys
        return fields

    def terse(self, name):
        out = self.ok("getprinc -terse " + name)
        assert out.endswith("\n") and out.count("\n") == 1
        return out[:-1].split("\t")


@pytest.fixture(scope="module")
def arealm(tmp_path_factory):
    """One realm for a whole test module; tests use principal names of their own."""
    r = AdminRealm(tmp_path_factory.mktemp("regctl") / "realm")
    r.create()
    yield r
    r.stop()


@pytest.fixture
def frealm(tmp_path):
    """A fresh realm for tests that change realm-wide state (the default policy, the lock)."""
    r = AdminRealm(tmp_path / "realm")
    r.create()
    yield r
    r.stop()


class Session:
    """regctl.local at its prompt on a pseudo-terminal."""

    def __init__(self, realm, *args):
        inputrc = os.path.join(realm.dir, "inputrc")
        with open(inputrc, "w") as f:
            f.write("set enable-bracketed-paste off\n")
        env = dict(realm.env, TERM="xterm", INPUTRC=inputrc, PAGER="cat")
        self.child = pexpect.spawn(program("regctl.local"), list(args), env=env, cwd=realm.dir,
                                   timeout=30, encoding="utf-8")
        self.child.expect_exact(PROMPT)

    def run(self, line):
        """Runs one request; returns what it printed before the next prompt (echo removed)."""
        self.child.sendline(line)
        self.child.expect_exact(PROMPT)
        out = self.child.before.replace("\r\n", "\n")
        return out.split("\n", 1)[1] if "\n" in out else ""

    def answer(self, line, *exchanges):
        """Sends line, then answers each (prompt pattern, reply); returns the text to the prompt."""
        self.child.sendline(line)
        for pattern, reply in exchanges:
            self.child.expect(pattern)
            self.child.sendline(reply)
        self.child.expect_exact(PROMPT)
        return self.child.before.replace("\r\n", "\n")

    def quit(self):
        self.child.sendline("quit")
        self.child.expect(pexpect.EOF)
        self.child.close()
        return self.child.exitstatus


@pytest.fixture
def session_of():
    sessions = []

    def make(realm, *args):
        s = Session(realm, *args)
        sessions.append(s)
        return s

    yield make
    for s in sessions:
        if s.child.isalive():
            s.child.terminate(force=True)


class Kdc:
    def __init__(self, realm):
        self.realm = realm
        self.proc = realm.start_daemon("ticketsrvd", "-n", port=realm.kdc_port,
                                       log=os.path.join(realm.dir, "ticketsrvd.out"))


def impacket_tgt(realm, name, password="", aes="", nthash=""):
    """An AS exchange of impacket's client with the test KDC; returns the TGT or raises."""
    from impacket.krb5 import constants, kerberosv5
    from impacket.krb5.types import Principal

    real = socket.getaddrinfo

    def fake(host, port, *args, **kw):
        return real(host, realm.kdc_port if port == 88 else port, *args, **kw)

    saved = kerberosv5.socket.getaddrinfo
    kerberosv5.socket.getaddrinfo = fake
    try:
        client = Principal(name, type=constants.PrincipalNameType.NT_PRINCIPAL.value)
        return kerberosv5.getKerberosTGT(client, password, realm.name, "", nthash, aes,
                                         "127.0.0.1")
    finally:
        kerberosv5.socket.getaddrinfo = saved


def keytab_keys(path):
    """[(principal without realm, kvno, enctype, key bytes)] of a keytab, read by impacket."""
    from impacket.krb5.keytab import Keytab
    out = []
    for entry in Keytab.loadFile(str(path)).entries:
        part = entry.main_part
        if part["size"] < 0:
            continue  # a hole left by a removed entry
        name = "/".join(c["data"].decode() for c in part["principal"].components)
        kvno = part["vno8"]
        if "vno" in part.fields and part["vno"] is not None:
            kvno = part["vno"]
        out.append((name, kvno, part["keyblock"]["keytype"],
                    part["keyblock"]["keyvalue"]["data"]))
    return out


def lines(text):
    return [l for l in text.splitlines()]


def strip_prompt_noise(text):
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
