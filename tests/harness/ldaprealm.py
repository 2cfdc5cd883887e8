"""A realm kept in a test slapd: made by dirstoretool, served by ticketsrvd on the "ldap" module
and administered with regctl.local, like FullRealm on LMDB."""

import os

from harness.fullrealm import MASTER_PASSWORD, FullRealm
from harness import slapd as sl


class LdapRealm(FullRealm):
    """A FullRealm whose database module section names the directory module.

    module_extra: more relations of the [dbmodules] section (e.g. the bind DNs)."""

    def __init__(self, directory, server, name="TEST.REALM", module_extra="", **kw):
        self.server = server
        self.module_extra = module_extra
        self.srvpw_file = os.path.join(str(directory), "service_passwd")
        super().__init__(directory, name=name, **kw)

    def write_config(self, libdefaults_extra=None, realm_extra=None, kdc_extra=None):
        super().write_config(libdefaults_extra, realm_extra, kdc_extra)
        with open(self.config) as f:
            text = f.read()
        head = "    %s = {\n" % self.name
        text = text.replace(head, head + "        database_module = dirmod\n", 1)
        text += ("\n[dbmodules]\n"
                 "    dirmod = {\n"
                 "        db_library = ldap\n"
                 "        ldap_servers = %s\n"
                 "        ldap_kerberos_container_dn = %s\n"
                 "        ldap_service_password_file = %s\n"
                 "%s"
                 "    }\n" % (self.server.ldapi, sl.CONTAINER_DN, self.srvpw_file,
                             self.module_extra))
        with open(self.config, "w") as f:
            f.write(text)

    def create(self, *extra):
        """dirstoretool create with a stash; the realm then exists in the directory."""
        self.run("dirstoretool", "create", "-s", "-P", MASTER_PASSWORD, *extra)
        return self

    def dirtool(self, *args, input=None, check=True):
        return self.run("dirstoretool", *args, input=input, check=check)
