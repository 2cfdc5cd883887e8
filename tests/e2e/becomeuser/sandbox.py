"""A host of our own for the set-user-id becomeuser: real local accounts, the program installed
set-user-id root, its library configuration at /etc/riv5.conf and a system-log socket at
/dev/log, without touching the machine's own files.

Every command runs in a private mount namespace in which a copy of /etc (made at set-up) is
mounted over /etc and a directory of our own over /dev (the machine's devices bound into it, and
the log socket the test reads). The accounts are made with groupadd and useradd inside that
namespace, so they are written to the copy only and vanish with it at the end.
"""

import os
import pwd
import random
import select
import shutil
import socket
import subprocess
import tempfile
import threading

from harness.claims import claim

DEVICES = ("null", "zero", "full", "random", "urandom", "tty", "ptmx")


class Sandbox:
    def __init__(self, program):
        if os.geteuid() != 0:
            raise RuntimeError("the becomeuser tests run the program set-user-id root with "
                               "accounts of their own, which needs root (run them as root)")
        self.base = tempfile.mkdtemp(prefix="becomeuser-", dir="/tmp")
        os.chmod(self.base, 0o755)
        self.etc = os.path.join(self.base, "etc")
        self.dev = os.path.join(self.base, "dev")
        self.olddev = os.path.join(self.base, "olddev")
        self.bindir = os.path.join(self.base, "bin")
        self.home = os.path.join(self.base, "home")
        subprocess.run(["cp", "-a", "/etc", self.etc], check=True)
        for d in (self.dev, self.olddev, self.bindir, self.home):
            os.makedirs(d)
            os.chmod(d, 0o755)
        for f in DEVICES:
            open(os.path.join(self.dev, f), "w").close()
        os.makedirs(os.path.join(self.dev, "pts"))
        os.makedirs(os.path.join(self.dev, "shm"))
        os.symlink("/proc/self/fd", os.path.join(self.dev, "fd"))
        for i, n in enumerate(("stdin", "stdout", "stderr")):
            os.symlink("/proc/self/fd/%d" % i, os.path.join(self.dev, n))
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log.bind(os.path.join(self.dev, "log"))
        os.chmod(os.path.join(self.dev, "log"), 0o666)
        self.log.setblocking(False)
        # Drained all the time: senders block once the socket's queue is full. Datagrams are
        # only taken off the socket with the lock held, so none is ever between the socket and
        # the lines when syslog() looks.
        self.lines = []
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        self.program = os.path.join(self.bindir, "becomeuser")
        shutil.copy(program, self.program)
        os.chown(self.program, 0, 0)
        os.chmod(self.program, 0o4755)
        self.uids = []
        self.claims = []

    # -- the namespace ------------------------------------------------------------------------

    def _setup(self):
        b = self.base
        lines = ["set -e",
                 "mount --rbind /dev %s/olddev" % b,
                 "mount --bind %s/etc /etc" % b,
                 "mount --bind %s/dev /dev" % b]
        lines += ["mount --bind %s/olddev/%s /dev/%s" % (b, f, f) for f in DEVICES]
        lines += ["mount --rbind %s/olddev/pts /dev/pts" % b,
                  "mount --rbind %s/olddev/shm /dev/shm" % b]
        return "\n".join(lines) + "\n"

    def argv(self, user, argv):
        """The command line that runs argv as user (None: root) inside the namespace."""
        script = self._setup()
        if user is None:
            script += 'exec "$@"\n'
        else:
            script += 'exec setpriv --reuid="$U" --regid="$G" --init-groups -- "$@"\n'
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"] + list(argv)

    def env(self, user=None, extra=None):
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C"}
        # Against the sanitizer build the reports still go to the test's files.
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        if user is not None:
            env["U"] = user
            env["G"] = user
        env.update(extra or {})
        return env

    def run(self, user, argv, input=None, extra_env=None, timeout=60):
        env = self.env(user, extra_env)
        if argv and argv[0] == self.program and "ASAN_OPTIONS" in env:
            # A set-user-id program cannot be traced, and the leak check at exit traces the
            # process: it is off for becomeuser itself (its memory checks stay on).
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        return subprocess.run(self.argv(user, argv), input=input, capture_output=True, text=True,
                              env=env, cwd="/", timeout=timeout)

    def root(self, *argv):
        res = self.run(None, argv)
        if res.returncode != 0:
            raise AssertionError("%s: %s" % (" ".join(argv), res.stderr))
        return res

    # -- accounts -----------------------------------------------------------------------------

    def _free_uid(self):
        """A user id free on this machine and claimed for this sandbox: the accounts live in the
        sandbox's own /etc, but the caches that the programs name after the user id are in the
        machine's /tmp, which other runs of this suite beside this one share."""
        taken = {p.pw_uid for p in pwd.getpwall()}
        while True:
            uid = random.randint(40000, 59999)
            if uid in taken or uid in self.uids:
                continue
            held = claim("uid", uid)
            if held is None:
                continue
            if any(n.startswith("riv5cc_%d" % uid) for n in os.listdir("/tmp")):
                held.close()
                continue
            self.claims.append(held)
            return uid

    def add_user(self, name, shell="/bin/sh"):
        uid = self._free_uid()
        self.uids.append(uid)
        self.root("groupadd", "-g", str(uid), name)
        self.root("useradd", "-l", "-u", str(uid), "-g", name, "-m", "-d",
                  os.path.join(self.home, name), "-s", shell, name)
        return uid

    def write_file(self, path, text, owner_uid, mode=0o644):
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, owner_uid, owner_uid)
        os.chmod(path, mode)

    # -- the system log -----------------------------------------------------------------------

    def _take_queued(self):
        """Moves the datagrams queued on the log socket to the lines (the lock is held)."""
        while True:
            try:
                data = self.log.recv(65536)
            except (BlockingIOError, InterruptedError):
                return
            self.lines.append(data.decode("utf-8", "replace"))

    def _drain(self):
        while not self.closing.is_set():
            with self.lock:
                if self.closing.is_set():
                    return
                self._take_queued()
            try:
                select.select([self.log], [], [], 0.2)
            except (OSError, ValueError):
                return  # closed meanwhile

    def syslog(self):
        """The log lines that arrived since the last call. A program writes its lines to the
        socket before it ends, so these are all the lines of the programs that have ended."""
        with self.lock:
            self._take_queued()
            lines, self.lines = self.lines, []
        return lines

    def close(self):
        with self.lock:
            self.closing.set()
            self.log.close()
        self.reader.join()
        for uid in self.uids:
            for n in os.listdir("/tmp"):
                if n == "riv5cc_%d" % uid or n.startswith("riv5cc_%d." % uid):
                    try:
                        os.unlink(os.path.join("/tmp", n))
                    except OSError:
                        pass
        shutil.rmtree(self.base, ignore_errors=True)
        for held in self.claims:
            held.close()
