"""A primary realm with its KDC, the host principal both ends authenticate as, and helpers that
run mirrord and mirrorsend against each other on loopback."""

import os
import socket
import stat
import struct
import subprocess
import threading
import time

from harness.fullrealm import FullRealm
from harness.realm import free_ports, program

LOADER = """#!/bin/sh
# Stands in for storetool: records its arguments and the dump it was given.
printf '%s\\n' "$@" > "{d}/loader.args"
for last; do :; done
cp "$last" "{d}/loaded"
exit ${{LOADER_EXIT:-0}}
"""


def local_host():
    """The canonical name of this host as the library builds host principals, or None when it
    does not resolve to a loopback address only (tests then keep off the network)."""
    name = socket.gethostname()
    try:
        infos = socket.getaddrinfo(name, None, 0, socket.SOCK_STREAM, 0, socket.AI_CANONNAME)
    except OSError:
        return None
    addrs = {i[4][0] for i in infos}
    if not addrs or not all(a.startswith("127.") or a == "::1" for a in addrs):
        return None
    return (infos[0][3] or name).lower()


class Propagation:
    def __init__(self, base):
        self.base = str(base)
        self.host = local_host()
        self.primary = FullRealm(os.path.join(self.base, "primary"))
        self.primary.create()
        self.hostprinc = "host/%s@%s" % (self.host, self.primary.name)
        self.primary.addprinc(self.hostprinc)
        self.keytab = os.path.join(self.base, "host.keytab")
        self.primary.ktadd(self.hostprinc, self.keytab, norandkey=True)
        self.replica_dir = os.path.join(self.base, "replica")
        os.makedirs(self.replica_dir, exist_ok=True)
        self.received = os.path.join(self.replica_dir, "from_master")
        self.acl = os.path.join(self.replica_dir, "mirrord.acl")
        with open(self.acl, "w") as f:
            f.write(self.hostprinc + "\n")
        self.loader = os.path.join(self.replica_dir, "loader.sh")
        with open(self.loader, "w") as f:
            f.write(LOADER.format(d=self.replica_dir))
        os.chmod(self.loader, stat.S_IRWXU)
        self.procs = []

    def start_kdc(self):
        self.primary.start_kdc()

    def mirrord_args(self, port, *extra, loader=None, env_realm=None):
        return [program("mirrord"), "-d", "-r", self.primary.name, "-s", "FILE:" + self.keytab,
                "-f", self.received, "-a", self.acl, "-p", loader or self.loader,
                "-P", str(port), *extra]

    def start_mirrord(self, *extra, env=None, loader=None, port=None):
        port = port or free_ports(1)[0]
        path = os.path.join(self.replica_dir, "mirrord.out")
        seen = os.path.getsize(path) if os.path.exists(path) else 0
        log = open(path, "a")
        proc = subprocess.Popen(self.mirrord_args(port, *extra, loader=loader), stdout=log,
                                stderr=log, env=env or self.primary.env, cwd=self.replica_dir,
                                start_new_session=True)
        self.procs.append((proc, log))
        # A probing connection would be served (and end a -t run): wait for the listener's line.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(path) as f:
                f.seek(seen)
                if "waiting for a mirrorsend connection" in f.read():
                    return proc, port
            if proc.poll() is not None:
                raise RuntimeError("mirrord exited with %s:\n%s" % (proc.returncode,
                                                                     self.mirrord_log()))
            time.sleep(0.02)
        raise TimeoutError("mirrord does not listen")

    def mirrord_log(self):
        with open(os.path.join(self.replica_dir, "mirrord.out")) as f:
            return f.read()

    def write_dump(self, data, name="dump", marker_delta=0):
        path = os.path.join(self.base, name)
        with open(path, "wb") as f:
            f.write(data)
        marker = path + ".dump_ok"
        with open(marker, "wb"):
            pass
        st = os.stat(path)
        os.utime(marker, (st.st_mtime + marker_delta, st.st_mtime + marker_delta))
        return path

    def mirrorsend(self, dump, port, *extra, host=None, realm=None):
        r = realm or self.primary
        return r.run("mirrorsend", "-r", r.name, "-s", "FILE:" + self.keytab, "-f", dump,
                     "-P", str(port), *extra, host or self.host, check=False)

    def stop(self):
        for proc, log in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, 9)
                except ProcessLookupError:
                    pass
                proc.wait()
            log.close()
        self.primary.stop()


class FrameProxy:
    """A TCP relay between mirrorsend and mirrord. The sender's stream is cut into its 4-byte
    length-prefixed frames, and tamper(index, frame) may change frame number index (or return
    None to stall the stream there)."""

    def __init__(self, target_port, tamper):
        self.target = target_port
        self.tamper = tamper
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            c, _ = self.lsock.accept()
        except OSError:
            return
        s = socket.create_connection(("127.0.0.1", self.target))
        back = threading.Thread(target=self.pipe, args=(s, c), daemon=True)
        back.start()
        buf, index = b"", 0
        while True:
            data = c.recv(65536)
            if not data:
                break
            buf += data
            while len(buf) >= 4:
                (n,) = struct.unpack(">I", buf[:4])
                if len(buf) < 4 + n:
                    break
                frame, buf = buf[4:4 + n], buf[4 + n:]
                out = self.tamper(index, frame)
                index += 1
                if out is None:
                    time.sleep(30)
                    return
                try:
                    s.sendall(struct.pack(">I", len(out)) + out)
                except OSError:
                    return
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        back.join(10)

    @staticmethod
    def pipe(src, dst):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                break
            if not data:
                break
            dst.sendall(data)
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.lsock.close()
