"""Policy requests of regctl.local and what policies do to password changes."""
import time

import pytest

from conftest import needs_regctl

pytestmark = needs_regctl

ADDPOL_USAGE = "usage; add_policy [options] policy\n"


def getpol(realm, name):
    out = realm.ok("getpol " + name)
    return dict(l.split(": ", 1) for l in out.splitlines())


def test_policy_fields_shown_and_terse(arealm):
    arealm.ok('addpol -maxlife "30 days" -minlife "2 hours" -minlength 8 -minclasses 3 '
              '-history 4 -maxfailure 5 -failurecountinterval "10 minutes" '
              '-lockoutduration 600 -allowedkeysalts aes256-cts:normal,aes128-cts:normal full')
    p = getpol(arealm, "full")
    assert p["Policy"] == "full"
    assert int(p["Maximum password life"]) in (30 * 86400, 30 * 86400 + 1)
    assert int(p["Minimum password life"]) in (7200, 7201)
    assert p["Minimum password length"] == "8"
    assert p["Minimum number of password character classes"] == "3"
    assert p["Number of old keys kept"] == "4"
    assert p["Reference count"] == "0"
    assert p["Maximum password failures before lockout"] == "5"
    assert p["Password failure count reset interval"] in ("0 days 00:10:00", "0 days 00:10:01")
    assert p["Password lockout duration"] == "0 days 00:10:00"
    assert p["Allowed key/salt types"] == "aes256-cts:normal,aes128-cts:normal"
    keys = list(p)
    assert keys == ["Policy", "Maximum password life", "Minimum password life",
                    "Minimum password length", "Minimum number of password character classes",
                    "Number of old keys kept", "Reference count",
                    "Maximum password failures before lockout",
                    "Password failure count reset interval", "Password lockout duration",
                    "Allowed key/salt types"]
    t = arealm.ok("getpol -terse full").rstrip("\n").split("\t")
    assert t[0] == '"full"'
    assert t[3:10] == ["8", "3", "4", "0", "5", t[8], "600"]
    assert t[10] == "aes256-cts:normal,aes128-cts:normal"


def test_modpol_and_allowed_keysalts_dash(arealm):
    arealm.ok("addpol -minlength 2 -allowedkeysalts aes128-cts:normal mp")
    arealm.ok("modpol -minlength 6 -allowedkeysalts - mp")
    p = getpol(arealm, "mp")
    assert p["Minimum password length"] == "6"
    assert "Allowed key/salt types" not in p
    t = arealm.ok("getpol -terse mp").rstrip("\n")
    assert t.endswith("\t-")
    out, err, rc = arealm.regctl("modpol -minlength 1 nosuchpol")
    assert err == 'modify_policy: Policy does not exist while modifying policy "nosuchpol".\n'


@pytest.mark.parametrize("words,lost", [
    ("", True),                     # no words: lost count, then usage
    ("-minlength pol", False),      # an option without a value
    ("-bogus 3 pol", False),
    ("-maxlife notadate pol", False),
    ("-maxlife 600 pol", False),    # a bare number is no date for -maxlife
    ("-maxlife never pol", False),  # a negative duration
    ("-lockoutduration xyz pol", False),
])
def test_addpol_bad_words(arealm, words, lost):
    out, err, rc = arealm.regctl(("addpol " + words).strip())
    assert out == ""
    assert err.endswith(ADDPOL_USAGE + "\toptions are:\n"
                        "\t\t[-maxlife time] [-minlife time] [-minlength length]\n"
                        "\t\t[-minclasses number] [-history number]\n"
                        "\t\t[-maxfailure number] [-failurecountinterval time]\n"
                        "\t\t[-allowedkeysalts keysalts]\n\t\t[-lockoutduration time]\n")
    assert err.startswith("add_policy: parser lost count!\n") == lost
    assert ("Invalid date specification" in err) == ("notadate" in words or "600" in words or
                                                      "never" in words or "xyz" in words)
    assert "Policy does not exist" in arealm.regctl("getpol pol")[1]


def test_addpol_bad_keysalts(arealm):
    out, err, rc = arealm.regctl("addpol -allowedkeysalts nosuch:normal kspol")
    assert err.startswith("add_policy: ") and " while parsing keysalts nosuch:normal\n" in err


def test_delpol_and_listpols(arealm):
    for n in ["lpol-a", "lpol-b", "other-pol"]:
        arealm.ok("addpol " + n)
    assert arealm.ok('listpols "lpol-*"').splitlines() == ["lpol-a", "lpol-b"]
    assert "other-pol" in arealm.ok("listpols").splitlines()
    out, err, rc = arealm.regctl("delpol lpol-a", input="nope\n")
    assert out == 'Are you sure you want to delete the policy "lpol-a"? (yes/no): '
    assert err == 'Policy "lpol-a" not deleted.\n'
    out, err, rc = arealm.regctl("delpol lpol-a", input="yes\n")
    assert err == ""
    assert arealm.ok("delpol -force lpol-b") == ""
    assert arealm.ok('listpols "lpol-*"') == ""
    assert arealm.regctl("delpol lpol-b extra")[1] == "usage: delete_policy [-force] policy\n"
    assert arealm.regctl("listpols a b")[1] == "usage: get_policies [expression]\n"
    assert arealm.regctl("getpol")[1] == "usage: get_policy [-terse] policy\n"
    out, err, rc = arealm.regctl("getpol nosuchpol")
    assert err == 'get_policy: Policy does not exist while retrieving policy "nosuchpol".\n'
    # A policy in use cannot go; its reference count shows the use.
    arealm.ok("addpol used-pol")
    arealm.ok("addprinc -randkey -policy used-pol user-of-pol")
    assert getpol(arealm, "used-pol")["Reference count"] == "1"
    out, err, rc = arealm.regctl("delpol -force used-pol")
    assert err == 'delete_policy: Policy is in use while deleting policy "used-pol"\n'


def cpw(realm, name, password):
    out, err, rc = realm.regctl("cpw -pw %s %s" % (password, name))
    return err


def test_length_and_classes(arealm):
    arealm.ok("addpol -minlength 8 -minclasses 3 strict")
    out, err, rc = arealm.regctl("addprinc -policy strict -pw Ab1 weak1")
    assert err == 'add_principal: Password is too short while creating "weak1@TEST.REALM".\n'
    out, err, rc = arealm.regctl("addprinc -policy strict -pw abcdefghij weak1")
    assert err == ('add_principal: Password does not contain enough character classes while '
                   'creating "weak1@TEST.REALM".\n')
    arealm.ok("addprinc -policy strict -pw Abcdefgh1 weak1")
    assert cpw(arealm, "weak1", "short") == \
        'change_password: Password is too short while changing password for "weak1@TEST.REALM".\n'
    assert "enough character classes" in cpw(arealm, "weak1", "onlylowercase")
    assert cpw(arealm, "weak1", "Other-Pass-2") == ""


def test_history(arealm):
    arealm.ok("addpol -history 3 hist")
    arealm.ok("addprinc -policy hist -pw Pass-one-1 hist1")
    assert cpw(arealm, "hist1", "Pass-two-2") == ""
    # The current password and the ones kept in the history cannot come back.
    assert cpw(arealm, "hist1", "Pass-two-2") == \
        'change_password: Cannot reuse password while changing password for "hist1@TEST.REALM".\n'
    assert "Cannot reuse password" in cpw(arealm, "hist1", "Pass-one-1")
    assert cpw(arealm, "hist1", "Pass-three-3") == ""
    assert cpw(arealm, "hist1", "Pass-four-4") == ""
    # Three passwords remembered: the first one is free again.
    assert cpw(arealm, "hist1", "Pass-one-1") == ""


def test_min_life_binds_users_not_administrators(arealm):
    """The minimum life holds back a user changing their own password (the password-change
    service); an administrator's change on the local database is not held back."""
    arealm.ok('addpol -minlife "1 hour" minl')
    arealm.ok("addprinc -policy minl -pw First-1 minl1")
    assert int(getpol(arealm, "minl")["Minimum password life"]) in (3600, 3601)
    assert cpw(arealm, "minl1", "Second-2") == ""
    arealm.ok("cpw -randkey minl1")
    assert arealm.terse("minl1")[8] == "3"


def test_max_life_sets_password_expiration(arealm):
    arealm.ok('addpol -maxlife "10 days" maxl')
    before = time.time()
    arealm.ok("addprinc -policy maxl -pw First-1 maxl1")
    t = arealm.terse("maxl1")
    assert abs(int(t[3]) - (before + 10 * 86400)) < 10
