#!/usr/bin/env python3
"""The directory schema of the "ldap" database module, from one table.

Writes riv5-kdb.schema (slapd.conf form) and riv5-kdb.ldif (cn=config form) next to this file,
or into the folder given as the first argument. --check compares instead of writing.
"""

import os
import sys

ARC = "2.25.47172645715651170153191357901097923276"

DSTRING = "1.3.6.1.4.1.1466.115.121.1.15"
IA5 = "1.3.6.1.4.1.1466.115.121.1.26"
INTEGER = "1.3.6.1.4.1.1466.115.121.1.27"
OCTETS = "1.3.6.1.4.1.1466.115.121.1.40"
DN = "1.3.6.1.4.1.1466.115.121.1.12"
GTIME = "1.3.6.1.4.1.1466.115.121.1.24"

RULES = {
    DSTRING: "EQUALITY caseExactMatch",
    IA5: "EQUALITY caseExactIA5Match",
    INTEGER: "EQUALITY integerMatch",
    OCTETS: "EQUALITY octetStringMatch",
    DN: "EQUALITY distinguishedNameMatch",
    GTIME: "EQUALITY generalizedTimeMatch ORDERING generalizedTimeOrderingMatch",
}

# (number, name, syntax, single-valued, description)
ATTRIBUTES = [
    (1, "riv5Name", DSTRING, False, "every name of the entry: canonical and aliases"),
    (2, "riv5CanonicalName", DSTRING, True, "the canonical name of the entry"),
    (3, "riv5NameType", INTEGER, True, "name type"),
    (4, "riv5Flags", INTEGER, True, "attribute bits"),
    (5, "riv5MaxLife", INTEGER, True, "maximum ticket life, seconds"),
    (6, "riv5MaxRenewLife", INTEGER, True, "maximum renewable life, seconds"),
    (7, "riv5Expiration", GTIME, True, "expiration of the entry"),
    (8, "riv5PwExpiration", GTIME, True, "expiration of the password"),
    (9, "riv5LastSuccess", GTIME, True, "last successful authentication"),
    (10, "riv5LastFailed", GTIME, True, "last failed authentication"),
    (11, "riv5FailCount", INTEGER, True, "failed authentications"),
    (12, "riv5KeyData", OCTETS, False, "one key data, encrypted under a master key"),
    (13, "riv5TlData", OCTETS, False, "one tagged-data element"),
    (14, "riv5EData", OCTETS, True, "base length and extra data of the entry"),
    (15, "riv5PolicyRef", DN, True, "ticket policy of the entry"),
    (16, "riv5SearchBases", DN, False, "subtrees that hold the entries of the realm"),
    (17, "riv5SearchScope", INTEGER, True, "1 one level, 2 whole subtree"),
    (18, "riv5ContainerRef", DN, True, "container for new entries"),
    (19, "riv5KdcServers", DSTRING, False, "KDC host names"),
    (20, "riv5AdminServers", DSTRING, False, "administration host names"),
    (21, "riv5PasswdServers", DSTRING, False, "password service host names"),
    (22, "riv5PwMinLife", INTEGER, True, "password policy: minimum password life"),
    (23, "riv5PwMaxLife", INTEGER, True, "password policy: maximum password life"),
    (24, "riv5PwMinLength", INTEGER, True, "password policy: minimum length"),
    (25, "riv5PwMinClasses", INTEGER, True, "password policy: minimum character classes"),
    (26, "riv5PwHistoryNum", INTEGER, True, "password policy: history length"),
    (27, "riv5PolicyRefCount", INTEGER, True, "password policy: reference count"),
    (28, "riv5PwMaxFail", INTEGER, True, "password policy: failures before lockout"),
    (29, "riv5PwFailCountInterval", INTEGER, True, "password policy: failure count reset"),
    (30, "riv5PwLockoutDuration", INTEGER, True, "password policy: lockout duration"),
    (31, "riv5PolicyAttributes", INTEGER, True, "password policy: attribute bits"),
    (32, "riv5AllowedKeysalts", IA5, True, "password policy: allowed key/salt types"),
]

PW_ATTRS = [a[1] for a in ATTRIBUTES if 22 <= a[0] <= 32]

# (number, name, kind, must, may, description)
CLASSES = [
    (1, "riv5Root", "STRUCTURAL", ["cn"], [], "container of the realms"),
    (2, "riv5Realm", "STRUCTURAL", ["cn"],
     ["riv5SearchBases", "riv5SearchScope", "riv5ContainerRef", "riv5MaxLife", "riv5MaxRenewLife",
      "riv5Flags", "riv5KdcServers", "riv5AdminServers", "riv5PasswdServers"], "one realm"),
    (3, "riv5Entry", "STRUCTURAL", ["riv5CanonicalName"], [], "a standalone entry"),
    (4, "riv5EntryAux", "AUXILIARY", ["riv5CanonicalName", "riv5Name"],
     ["riv5NameType", "riv5Flags", "riv5MaxLife", "riv5MaxRenewLife", "riv5Expiration",
      "riv5PwExpiration", "riv5LastSuccess", "riv5LastFailed", "riv5FailCount", "riv5KeyData",
      "riv5TlData", "riv5EData", "riv5PolicyRef"], "the attributes of an entry"),
    (5, "riv5PasswordPolicy", "STRUCTURAL", ["cn"],
     PW_ATTRS + ["riv5MaxLife", "riv5MaxRenewLife", "riv5TlData"], "a password policy"),
    (6, "riv5TicketPolicy", "STRUCTURAL", ["cn"], ["riv5MaxLife", "riv5MaxRenewLife", "riv5Flags"],
     "a ticket policy"),
]


def attribute_text(a):
    num, name, syntax, single, desc = a
    parts = ["( %s.1.%d" % (ARC, num), "NAME '%s'" % name, "DESC '%s'" % desc, RULES[syntax]]
    if name == "riv5Name":
        parts.append("SUBSTR caseExactSubstringsMatch")
    parts.append("SYNTAX %s" % syntax)
    if single:
        parts.append("SINGLE-VALUE")
    return " ".join(parts) + " )"


def oids(names):
    if len(names) == 1:
        return names[0]
    return "( " + " $ ".join(names) + " )"


def class_text(c):
    num, name, kind, must, may, desc = c
    parts = ["( %s.2.%d" % (ARC, num), "NAME '%s'" % name, "DESC '%s'" % desc]
    parts.append("SUP top %s" % kind)
    if must:
        parts.append("MUST %s" % oids(must))
    if may:
        parts.append("MAY %s" % oids(may))
    return " ".join(parts) + " )"


HEADER = "# The directory schema of the riv5 realm database (generated by gen_schema.py).\n"


def schema_conf():
    out = [HEADER]
    for a in ATTRIBUTES:
        out.append("attributetype %s\n" % attribute_text(a))
    for c in CLASSES:
        out.append("objectclass %s\n" % class_text(c))
    return "".join(out)


def schema_ldif():
    out = [HEADER, "dn: cn=riv5-kdb,cn=schema,cn=config\n", "objectClass: olcSchemaConfig\n",
           "cn: riv5-kdb\n"]
    for a in ATTRIBUTES:
        out.append("olcAttributeTypes: %s\n" % attribute_text(a))
    for c in CLASSES:
        out.append("olcObjectClasses: %s\n" % class_text(c))
    return "".join(out)


def main(argv):
    check = "--check" in argv
    args = [a for a in argv[1:] if a != "--check"]
    folder = args[0] if args else os.path.dirname(os.path.abspath(__file__))
    bad = 0
    for name, text in (("riv5-kdb.schema", schema_conf()), ("riv5-kdb.ldif", schema_ldif())):
        path = os.path.join(folder, name)
        if check:
            try:
                with open(path) as f:
                    same = f.read() == text
            except OSError:
                same = False
            if not same:
                print("%s is not what gen_schema.py makes" % path)
                bad += 1
        else:
            with open(path, "w") as f:
                f.write(text)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
