"""A realm in a temporary directory, for end-to-end tests of the suite's own programs.

The fixture writes the library configuration and the KDC profile, picks free loopback ports,
runs programs of the build with the realm's environment, starts daemons in the foreground and
stops them at teardown, and answers password prompts through a pseudo-terminal.
"""

import os
import signal
import socket
import subprocess
import time

import pexpect

from harness.ports import free_ports  # noqa: F401 (the suites import it from here)

SOURCE_DIR = os.environ.get("RIV5_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("RIV5_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "normal"))
BIN_DIR = os.path.join(BUILD_DIR, "bin")


def program(name):
    """Path of one of the suite's programs in this build."""
    return os.path.join(BIN_DIR, name)


def arguments_while_confirming(args, env, cwd, answer="no\n"):
    """Runs an administration program whose query waits for a confirmation and reads its
    arguments from /proc meanwhile. Returns (the arguments as seen, standard error)."""
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, cwd=cwd, text=True)
    try:
        # Start-up is over once the authentication line is out; the query then waits for its
        # confirmation, so the arguments can be read meanwhile.
        assert p.stdout.readline().startswith("Authenticating as principal")
        with open("/proc/%d/cmdline" % p.pid, "rb") as f:
            seen = f.read().decode(errors="replace")
    finally:
        _, err = p.communicate(answer, timeout=30)
    return seen, err


def have_programs(*names):
    return all(os.access(program(n), os.X_OK) for n in names)


def wait_for_port(port, host="127.0.0.1", timeout=20.0, proc=None):
    """Waits until something accepts TCP connections on host:port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("daemon exited with status %s before listening" % proc.returncode)
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError("nothing listens on %s:%d" % (host, port))


class Realm:
    """One realm under a directory of its own."""

    def __init__(self, directory, name="TEST.REALM", kdc_host="127.0.0.1"):
        self.dir = str(directory)
        self.name = name
        self.kdc_host = kdc_host
        self.kdc_port, self.admin_port, self.kpasswd_port, self.iprop_port = free_ports(4, kdc_host)
        self.daemons = []
        self.config = os.path.join(self.dir, "riv5.conf")
        self.kdc_profile = os.path.join(self.dir, "kdc.conf")
        self.database = os.path.join(self.dir, "principal")
        self.stash = os.path.join(self.dir, "stash")
        self.acl = os.path.join(self.dir, "regsrvd.acl")
        self.ccache = os.path.join(self.dir, "ccache")
        self.keytab = os.path.join(self.dir, "keytab")
        os.makedirs(self.dir, exist_ok=True)
        self.write_config()

    def write_config(self, libdefaults_extra="", realm_extra="", kdc_extra=""):
        with open(self.config, "w") as f:
            f.write(
                "[libdefaults]\n"
                "    default_realm = {r}\n"
                "    dns_lookup_kdc = false\n"
                "    dns_lookup_realm = false\n"
                "{lx}"
                "\n[realms]\n"
                "    {r} = {{\n"
                "        kdc = {h}:{kp}\n"
                "        admin_server = {h}:{ap}\n"
                "        kpasswd_server = {h}:{pp}\n"
                "    }}\n"
                "\n[domain_realm]\n"
                "    localhost = {r}\n".format(
                    r=self.name, h=self.kdc_host, kp=self.kdc_port, ap=self.admin_port,
                    pp=self.kpasswd_port, lx=libdefaults_extra))
        with open(self.kdc_profile, "w") as f:
            f.write(
                "[kdcdefaults]\n"
                "    kdc_ports = {kp}\n"
                "    kdc_tcp_ports = {kp}\n"
                "{kx}"
                "\n[realms]\n"
                "    {r} = {{\n"
                "        database_name = {db}\n"
                "        key_stash_file = {st}\n"
                "        acl_file = {acl}\n"
                "        admin_port = {ap}\n"
                "        kpasswd_port = {pp}\n"
                "        iprop_port = {ip}\n"
                "{rx}"
                "    }}\n"
                "\n[logging]\n"
                "    kdc = FILE:{d}/kdc.log\n"
                "    admin_server = FILE:{d}/admin.log\n".format(
                    r=self.name, kp=self.kdc_port, ap=self.admin_port, pp=self.kpasswd_port,
                    ip=self.iprop_port, db=self.database, st=self.stash, acl=self.acl, d=self.dir,
                    kx=kdc_extra, rx=realm_extra))

    @property
    def env(self):
        env = dict(os.environ)
        env.update({
            "RIV5_CONFIG": self.config,
            "RIV5_KDC_PROFILE": self.kdc_profile,
            "RIV5CCNAME": "FILE:" + self.ccache,
            "RIV5_KTNAME": "FILE:" + self.keytab,
            "LC_ALL": "C",
        })
        return env

    def run(self, name, *args, input=None, check=True, timeout=60):
        """Runs a program of the build to completion; returns the CompletedProcess."""
        res = subprocess.run([program(name), *args], input=input, capture_output=True, text=True,
                             env=self.env, cwd=self.dir, timeout=timeout)
        if check and res.returncode != 0:
            raise AssertionError("%s %s exited %d\nstdout:\n%s\nstderr:\n%s" % (
                name, " ".join(args), res.returncode, res.stdout, res.stderr))
        return res

    def create_database(self, principals):
        """Creates the realm's database with kdc_test_realm and adds the principals (a mapping
        of each name to its kdc_test_realm add options)."""
        self.run("kdc_test_realm", "create")
        for name, opts in principals.items():
            self.run("kdc_test_realm", "add", name, *opts)

    def spawn(self, name, *args, timeout=30):
        """Starts a program on a pseudo-terminal (for password prompts); returns the pexpect child."""
        return pexpect.spawn(program(name), list(args), env=self.env, cwd=self.dir,
                             timeout=timeout, encoding="utf-8")

    def start_daemon(self, name, *args, port=None, log=None):
        """Starts a daemon in the foreground; waits until it listens on port when one is given."""
        out = open(log or os.path.join(self.dir, name + ".out"), "w")
        proc = subprocess.Popen([program(name), *args], stdout=out, stderr=subprocess.STDOUT,
                                env=self.env, cwd=self.dir, start_new_session=True)
        self.daemons.append((proc, out))
        if port is not None:
            wait_for_port(port, self.kdc_host, proc=proc)
        return proc

    def stop(self):
        for proc, out in reversed(self.daemons):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            out.close()
        self.daemons = []


def answer_prompts(child, answers, timeout=30):
    """Feeds answers to a pexpect child: answers is a list of (prompt regex, reply) pairs."""
    for pattern, reply in answers:
        child.expect(pattern, timeout=timeout)
        child.sendline(reply)
