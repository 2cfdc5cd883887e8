"""A throw-away slapd for tests: its own slapd.conf in a temporary directory with the mdb
backend, the project's schema, a root DN for the tests, an ldapi:// socket and a loopback port.

Nothing of the machine's own slapd set-up is used or changed: only the slapd program, its
modules and the standard core schema it ships are read.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

from harness.realm import SOURCE_DIR, free_ports, wait_for_port

SLAPD = "/usr/sbin/slapd"
CORE_SCHEMA = "/etc/ldap/schema/core.schema"
SCHEMA_DIR = os.path.join(SOURCE_DIR, "plugins", "kdb", "ldap", "schema")
SUFFIX = "dc=riv5,dc=test"
ROOT_DN = "cn=admin," + SUFFIX
ROOT_PW = "Root-of-the-directory"
KDC_DN = "cn=kdc-service," + SUFFIX
ADMIN_DN = "cn=admin-service," + SUFFIX
SERVICE_PW = "Serv1ce-bind-pw"
CONTAINER_DN = "cn=riv5," + SUFFIX
PEOPLE_DN = "ou=people," + SUFFIX


def have_slapd():
    return os.access(SLAPD, os.X_OK) and os.path.exists(CORE_SCHEMA) and \
        shutil.which("ldapsearch") is not None


class Slapd:
    """One slapd serving SUFFIX, started as the test user."""

    def __init__(self, directory, schema=True, sizelimit=500):
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        # The socket path must stay short (sun_path): it lives in a directory of its own.
        self.sockdir = tempfile.mkdtemp(prefix="sl", dir="/tmp")
        self.socket = os.path.join(self.sockdir, "ldapi")
        self.ldapi = "ldapi://" + urllib.parse.quote(self.socket, safe="")
        self.port = free_ports(1)[0]
        self.ldap = "ldap://127.0.0.1:%d" % self.port
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.data, exist_ok=True)
        self.conf = os.path.join(self.dir, "slapd.conf")
        self.pidfile = os.path.join(self.dir, "slapd.pid")
        self.proc = None
        includes = ["include %s" % CORE_SCHEMA]
        if schema:
            includes.append("include %s" % os.path.join(SCHEMA_DIR, "riv5-kdb.schema"))
        with open(self.conf, "w") as f:
            f.write("\n".join(includes) + "\n"
                    "modulepath /usr/lib/ldap\n"
                    "moduleload back_mdb\n"
                    "pidfile %(pid)s\n"
                    "argsfile %(dir)s/slapd.args\n"
                    "sizelimit %(size)d\n"
                    "authz-regexp \"^gidnumber=[0-9]+\\\\+uidnumber=%(uid)d,cn=peercred,cn=external,cn=auth$\" "
                    "\"%(root)s\"\n"
                    "database mdb\n"
                    "suffix \"%(suffix)s\"\n"
                    "rootdn \"%(root)s\"\n"
                    "rootpw %(rootpw)s\n"
                    "directory %(data)s\n"
                    "maxsize 268435456\n"
                    "access to attrs=userPassword by self read by anonymous auth by * none\n"
                    "access to * by dn.exact=\"%(kdc)s\" write by dn.exact=\"%(adm)s\" write "
                    "by * none\n"
                    % {"pid": self.pidfile, "dir": self.dir, "uid": os.getuid(), "root": ROOT_DN,
                       "suffix": SUFFIX, "rootpw": ROOT_PW, "data": self.data, "kdc": KDC_DN,
                       "adm": ADMIN_DN, "size": sizelimit})
            if schema:
                f.write("index objectClass eq\nindex riv5Name,riv5CanonicalName eq\n")

    def start(self):
        log = open(os.path.join(self.dir, "slapd.log"), "a")
        self.proc = subprocess.Popen(
            [SLAPD, "-d", "0", "-f", self.conf, "-h", "%s %s/" % (self.ldapi, self.ldap)],
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        wait_for_port(self.port, proc=self.proc)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.socket):
            if time.monotonic() > deadline:
                raise TimeoutError("slapd made no ldapi socket")
            time.sleep(0.05)
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def restart(self):
        self.stop()
        return self.start()

    def close(self):
        self.stop()
        shutil.rmtree(self.sockdir, ignore_errors=True)

    def tool(self, name, *args, input=None, check=True):
        """An ldap-utils program bound as the root DN over ldapi (SASL EXTERNAL)."""
        res = subprocess.run([name, "-H", self.ldapi, "-Y", "EXTERNAL", "-Q", *args],
                             input=input, capture_output=True, text=True, timeout=60)
        if check and res.returncode != 0:
            raise AssertionError("%s %s: %d\n%s%s" % (name, " ".join(args), res.returncode,
                                                      res.stdout, res.stderr))
        return res

    def add(self, ldif):
        return self.tool("ldapadd", input=ldif)

    def modify(self, ldif):
        return self.tool("ldapmodify", input=ldif)

    def search(self, base, *args, scope="sub"):
        """ldapsearch -LLL output as a list of entries (dicts of attribute -> list of values)."""
        res = self.tool("ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-s", scope, "-b", base,
                        *args, check=False)
        if res.returncode == 32:
            return []
        if res.returncode != 0:
            raise AssertionError(res.stderr)
        entries, cur = [], None
        for line in res.stdout.splitlines():
            if not line.strip():
                cur = None
                continue
            key, _, value = line.partition(":")
            if value.startswith(":"):
                import base64
                value = base64.b64decode(value[1:].strip())
            else:
                value = value.strip()
            if key == "dn":
                cur = {"dn": [value]}
                entries.append(cur)
            elif cur is not None:
                cur.setdefault(key, []).append(value)
        return entries

    def populate(self):
        """The suffix, a people branch and the two service objects with their passwords."""
        self.add("dn: %s\nobjectClass: dcObject\nobjectClass: organization\ndc: riv5\no: riv5\n\n"
                 "dn: %s\nobjectClass: organizationalUnit\nou: people\n\n"
                 "dn: %s\nobjectClass: person\ncn: kdc-service\nsn: kdc\nuserPassword: %s\n\n"
                 "dn: %s\nobjectClass: person\ncn: admin-service\nsn: admin\nuserPassword: %s\n"
                 % (SUFFIX, PEOPLE_DN, KDC_DN, SERVICE_PW, ADMIN_DN, SERVICE_PW))
        return self
