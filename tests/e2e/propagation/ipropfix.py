"""A primary realm served by ticketsrvd and regsrvd with incremental propagation on, and a replica
(a copy of the primary's stash, its own database and update log) kept current by mirrord's poll
loop; full resynchronisations go from regsrvd's child through storetool dump and mirrorsend to
the replica's listener."""

import json
import os
import re
import shutil
import signal
import subprocess
import time

from harness.fullrealm import FullRealm
from harness.realm import free_ports, program, wait_for_port
from propfix import local_host

ADMIN_PW = "Admin-pw-1"


class HostRealm(FullRealm):
    """A realm to which this host's name maps, so that host-based principals built without a
    realm (mirrorsend started by regsrvd takes no -r) land in it."""

    def write_config(self, *args, **kwargs):
        super().write_config(*args, **kwargs)
        host = local_host()
        if host is not None:
            with open(self.config, "a") as f:
                f.write("    %s = %s\n" % (host, self.name))


class Primary(HostRealm):
    def start_admin(self, mirrord_port, kiprop_rights="p"):
        with open(self.acl, "w") as f:
            f.write("admin/admin@%s *\nkiprop/*@%s %s\n" % (self.name, self.name, kiprop_rights))
        env = self.env
        env["MIRRORSEND_PORT"] = str(mirrord_port)
        log = open(os.path.join(self.dir, "regsrvd.out"), "w")
        self.regsrvd = subprocess.Popen(
            [program("regsrvd"), "-nofork", "-p", program("storetool"), "-K", program("mirrorsend"),
             "-F", os.path.join(self.dir, "slave_datatrans")],
            stdout=log, stderr=subprocess.STDOUT, env=env, cwd=self.dir, start_new_session=True)
        self.daemons.append((self.regsrvd, log))
        wait_for_port(self.admin_port, proc=self.regsrvd)
        wait_for_port(self.iprop_port, proc=self.regsrvd)

    def regctl_batch(self, requests):
        """Runs the requests in one regctl session against regsrvd; returns its stderr."""
        res = subprocess.run([program("regctl"), "-p", "admin/admin", "-w", ADMIN_PW],
                             input="".join(r + "\n" for r in requests) + "quit\n",
                             capture_output=True, text=True, env=self.env, cwd=self.dir,
                             timeout=300)
        assert res.returncode == 0, res.stderr
        return res.stderr

    def admin_log(self):
        with open(os.path.join(self.dir, "admin.log")) as f:
            return f.read()


class IpropPair:
    def __init__(self, base, ulogsize=1000):
        self.base = str(base)
        self.host = local_host()
        iprop = "        iprop_enable = true\n        iprop_ulogsize = %d\n" % ulogsize
        self.primary = Primary(os.path.join(self.base, "primary"), realm_extra=iprop)
        p = self.primary
        p.create()
        p.addprinc("admin/admin", password=ADMIN_PW)
        # regsrvd accepts kiprop/<its admin host>; mirrord comes as kiprop/<this host>.
        p.addprinc("kiprop/%s" % p.kdc_host)
        for name in ("kiprop/%s" % self.host, "host/%s" % self.host):
            p.addprinc(name)
        self.keytab = os.path.join(self.base, "replica.keytab")
        p.ktadd("kiprop/%s" % self.host, self.keytab)
        p.ktadd("host/%s" % self.host, self.keytab)
        # mirrorsend, started by regsrvd, takes the host key from the primary's default keytab.
        p.ktadd("host/%s" % self.host, p.keytab, norandkey=True)

        # The replica: its own database, update log and profile, the primary's KDC and
        # administration server in its library configuration, the primary's master key.
        self.replica = HostRealm(os.path.join(self.base, "replica"), name=p.name,
                                 realm_extra=iprop + "        iprop_replica_poll = 1s\n"
                                 "        iprop_resync_timeout = 60\n")
        r = self.replica
        r.kdc_port, r.admin_port, r.iprop_port = p.kdc_port, p.admin_port, p.iprop_port
        r.write_config()
        shutil.copy(p.stash, r.stash)
        self.received = os.path.join(r.dir, "from_master")
        self.acl = os.path.join(r.dir, "mirrord.acl")
        with open(self.acl, "w") as f:
            f.write("host/%s@%s\n" % (self.host, p.name))
        self.mirrord_port = free_ports(1)[0]
        self.mirrord = None
        self.mirrord_log = os.path.join(r.dir, "mirrord.out")

    def start(self):
        self.primary.start_kdc()
        self.primary.start_admin(self.mirrord_port)
        self.start_mirrord()

    def start_mirrord(self, *extra):
        log = open(self.mirrord_log, "a")
        self.mirrord = subprocess.Popen(
            [program("mirrord"), "-d", "-r", self.primary.name, "-s", "FILE:" + self.keytab,
             "-f", self.received, "-a", self.acl, "-p", program("storetool"),
             "-P", str(self.mirrord_port), *extra],
            stdout=log, stderr=log, env=self.replica.env, cwd=self.replica.dir,
            start_new_session=True)
        self.replica.daemons.append((self.mirrord, log))
        return self.mirrord

    def log(self):
        with open(self.mirrord_log) as f:
            return f.read()

    def serial(self, realm, check=True):
        """The last serial of realm's update log, as mirrorlog prints it (0 for none; None
        without check while the log is still being made)."""
        res = realm.run("mirrorlog", check=False)
        if res.returncode != 0 and not check:
            return None
        assert res.returncode == 0, res.stdout + res.stderr
        m = re.search(r"Last serial # : (\d+|None)", res.stdout)
        assert m, res.stdout
        return 0 if m.group(1) == "None" else int(m.group(1))

    def wait_synced(self, timeout=90):
        """Waits until the replica's log has reached the primary's last serial."""
        want = self.serial(self.primary)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.mirrord.poll() is not None:
                raise AssertionError("mirrord ended with %s:\n%s" % (self.mirrord.returncode,
                                                                      self.log()))
            got = self.serial(self.replica, check=False)
            if got is not None and got >= want:
                return want
            time.sleep(0.2)
        raise AssertionError("replica not at serial %d:\n%s" % (want, self.log()[-4000:]))

    def poke(self):
        """Ends the poller's current wait at once."""
        try:
            os.kill(self.mirrord.pid, signal.SIGUSR1)
        except ProcessLookupError:
            pass

    def records(self, realm):
        """Principals and policies as the database library reads them, by name; the fields
        that are never propagated (login successes and failures) left out."""
        out = realm.run("kdb_show", "all").stdout
        recs = {}
        for line in out.splitlines():
            rec = json.loads(line)
            if "policy" in rec:
                recs["policy:" + rec["policy"]] = rec
            else:
                rec.update(last_success=0, last_failed=0, fail_auth_count=0)
                recs[rec["name"]] = rec
        return recs

    def principals(self, realm):
        return {n: r for n, r in self.records(realm).items() if not n.startswith("policy:")}

    def stop(self):
        self.replica.stop()
        self.primary.stop()
