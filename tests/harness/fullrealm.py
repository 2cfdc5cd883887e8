"""Realms made with the suite's own administration programs, served by ticketsrvd.

`FullRealm` builds a realm from nothing: storetool create with a stashed master key, principals
and keytabs through regctl.local, then ticketsrvd in the foreground. `cross_realms` makes two
such realms that trust each other through cross-realm krbtgt principals with the same keys in
both databases, with one library configuration that names both KDCs.
"""

import os
import subprocess

from harness.realm import Realm, free_ports, have_programs, program, wait_for_port

MASTER_PASSWORD = "Mast3r-of-the-realm"
ADMIN_PROGRAMS = ("storetool", "regctl.local")


class FullRealm(Realm):
    """A realm whose database is made by storetool and administered with regctl.local.

    peers: other FullRealms whose KDCs this realm's library configuration also names.
    libdefaults: extra [libdefaults] relations of the library configuration.
    """

    def __init__(self, directory, name="TEST.REALM", kdc_host="127.0.0.1", libdefaults="",
                 kdc_extra="", realm_extra=""):
        self.peers = []
        self.libdefaults = libdefaults
        self.kdc_extra = kdc_extra
        self.realm_extra = realm_extra
        self.kdc_proc = None
        super().__init__(directory, name=name, kdc_host=kdc_host)

    def write_config(self, libdefaults_extra=None, realm_extra=None, kdc_extra=None):
        super().write_config(
            libdefaults_extra=self.libdefaults if libdefaults_extra is None else libdefaults_extra,
            realm_extra=self.realm_extra if realm_extra is None else realm_extra,
            kdc_extra=self.kdc_extra if kdc_extra is None else kdc_extra)
        if not self.peers:
            return
        # The peers' KDCs and host names, added to the same sections.
        with open(self.config) as f:
            text = f.read()
        realms = "".join("    %s = {\n        kdc = %s:%d\n    }\n" % (p.name, p.kdc_host, p.kdc_port)
                         for p in self.peers)
        domains = "".join("    .%s = %s\n" % (p.name.lower(), p.name) for p in self.peers)
        text = text.replace("\n[domain_realm]\n", realms + "\n[domain_realm]\n", 1)
        text += "    .%s = %s\n" % (self.name.lower(), self.name) + domains
        # Direct trust: no realm between this realm and each peer, either way.
        text += "\n[capaths]\n" + "".join(
            "    %s = {\n        %s = .\n    }\n" % (x, y)
            for p in self.peers for x, y in ((self.name, p.name), (p.name, self.name)))
        with open(self.config, "w") as f:
            f.write(text)

    @property
    def env(self):
        env = super().env
        # regctl.local names its administrator after the login name.
        env["USER"] = "root"
        env["RIV5RCACHEDIR"] = self.dir
        return env

    def create(self):
        """storetool create with a stash; the realm's database then exists."""
        self.run("storetool", "create", "-s", "-P", MASTER_PASSWORD)
        return self

    def admin(self, query):
        """One regctl.local request; returns its standard output."""
        res = self.run("regctl.local", "-q", query)
        if "WARNING" not in res.stderr and res.stderr.strip():
            raise AssertionError("regctl.local -q %r: %s" % (query, res.stderr))
        return res.stdout

    def addprinc(self, name, password=None, enctypes=None, options=""):
        """Adds a principal with a password, or with random keys when password is None."""
        keys = "-pw %s" % password if password is not None else "-randkey"
        e = " -e %s" % ",".join(enctypes) if enctypes else ""
        self.admin("addprinc %s%s %s %s" % (keys, e, options, name))

    def ktadd(self, name, keytab, enctypes=None, norandkey=False):
        """Writes the keys of name into keytab (new random keys unless norandkey)."""
        e = " -e %s" % ",".join(enctypes) if enctypes else ""
        n = " -norandkey" if norandkey else ""
        self.admin("ktadd -q -k %s%s%s %s" % (keytab, e, n, name))

    def start_kdc(self, *args):
        """ticketsrvd -n for this realm (plus any -r options in args); waits until it listens.

        The ports were free when the realm was made, but a test running beside this one may
        have taken one since: a realm that no other realm names then moves to new ports."""
        for attempt in range(3):
            try:
                seen = os.path.getsize(os.path.join(self.dir, "kdc.log"))
            except OSError:
                seen = 0
            self.kdc_proc = self.start_daemon("ticketsrvd", "-n", *args,
                                              log=os.path.join(self.dir, "ticketsrvd.out"))
            try:
                wait_for_kdc(self, since=seen)
                return self.kdc_proc
            except RuntimeError:
                taken = False
                for name, start in (("ticketsrvd.out", 0), ("kdc.log", seen)):
                    try:
                        with open(os.path.join(self.dir, name)) as f:
                            f.seek(start)
                            taken = taken or "Cannot bind server socket" in f.read()
                    except OSError:
                        pass
                if not taken or self.peers or attempt == 2:
                    raise
                self.kdc_port, self.admin_port, self.kpasswd_port, self.iprop_port = \
                    free_ports(4, self.kdc_host)
                self.write_config()
        return self.kdc_proc


def wait_for_kdc(realm, timeout=30.0, since=0):
    """Waits until the realm's KDC logs that it runs (it may listen on UDP only); since is the
    size of the log before the KDC was started."""
    import time
    log = os.path.join(realm.dir, "kdc.log")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if realm.kdc_proc is not None and realm.kdc_proc.poll() is not None:
            raise RuntimeError("ticketsrvd exited with status %s" % realm.kdc_proc.returncode)
        try:
            with open(log) as f:
                f.seek(since)
                if "commencing operation" in f.read():
                    return
        except OSError:
            pass
        time.sleep(0.05)
    wait_for_port(realm.kdc_port, realm.kdc_host, proc=realm.kdc_proc)


def have_full_realm():
    return have_programs(*ADMIN_PROGRAMS, "ticketsrvd")


def cross_realms(base, names=("ALPHA.TEST", "BETA.TEST"), libdefaults="", password="Cr0ss-realm-key",
                 cls=FullRealm):
    """Two created realms (not yet served) that trust each other both ways.

    The cross-realm principals krbtgt/B@A and krbtgt/A@B get the same password, hence the same
    keys and key version, in both databases; each configuration names both KDCs. cls is
    FullRealm or a subclass taking the same arguments."""
    a = cls(os.path.join(str(base), names[0].lower()), name=names[0], libdefaults=libdefaults)
    b = cls(os.path.join(str(base), names[1].lower()), name=names[1], libdefaults=libdefaults)
    a.peers, b.peers = [b], [a]
    a.write_config()
    b.write_config()
    a.create()
    b.create()
    for x, y in ((a, b), (b, a)):
        for r in (a, b):
            r.addprinc("krbtgt/%s@%s" % (y.name, x.name), password=password)
    return a, b


def host_realm(directory, users, service=None, keytab=None, libdefaults=""):
    """A served FullRealm that knows this machine by its plain host name (no DNS
    canonicalization, mapped to the realm), with users (name -> password) and, when service is
    given, the principal service/HOST whose keys are written to keytab."""
    import socket
    host = socket.gethostname().lower()
    realm = FullRealm(directory, libdefaults=(
        "    dns_canonicalize_hostname = false\n"
        "    rdns = false\n" + libdefaults))
    with open(realm.config, "a") as f:
        f.write("    %s = %s\n" % (host, realm.name))
    realm.create()
    for user, pw in users.items():
        realm.addprinc(user, password=pw)
    if service is not None:
        realm.addprinc("%s/%s" % (service, host))
        realm.ktadd("%s/%s" % (service, host), keytab)
    realm.start_kdc()
    return realm


def run_as(realm, argv, **kw):
    """Runs any command line with the realm's environment (not only programs of the build)."""
    return subprocess.run(argv, capture_output=True, text=True, env=realm.env, cwd=realm.dir,
                          timeout=kw.pop("timeout", 120), **kw)


__all__ = ["FullRealm", "MASTER_PASSWORD", "cross_realms", "have_full_realm", "host_realm",
           "program", "run_as", "wait_for_kdc"]
