"""Principal requests of regctl.local: add_principal and its options and attributes,
modify_principal, get_principal (full and terse), list_principals, change_password,
delete_principal and rename_principal."""
import re
import time

import pytest

from conftest import needs_regctl
from harness.realm import have_programs

pytestmark = needs_regctl

DATE = r"[A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} UTC \d{4}"
NO_POLICY = "WARNING: no policy specified for %s@TEST.REALM; defaulting to no policy\n"
ADD_USAGE = "usage: add_principal [options] principal\n"
MOD_USAGE = "usage: modify_principal [options] principal\n"

# attribute word -> (bit, whether the row is inverted, name get_principal shows for the bit)
ATTRIBUTES = {
    "allow_postdated": (0x1, True, "DISALLOW_POSTDATED"),
    "allow_forwardable": (0x2, True, "DISALLOW_FORWARDABLE"),
    "allow_tgs_req": (0x4, True, "DISALLOW_TGT_BASED"),
    "allow_renewable": (0x8, True, "DISALLOW_RENEWABLE"),
    "allow_proxiable": (0x10, True, "DISALLOW_PROXIABLE"),
    "allow_dup_skey": (0x20, True, "DISALLOW_DUP_SKEY"),
    "allow_tix": (0x40, True, "DISALLOW_ALL_TIX"),
    "requires_preauth": (0x80, False, "REQUIRES_PRE_AUTH"),
    "requires_hwauth": (0x100, False, "REQUIRES_HW_AUTH"),
    "needchange": (0x200, False, "REQUIRES_PWCHANGE"),
    "allow_svr": (0x1000, True, "DISALLOW_SVR"),
    "password_changing_service": (0x2000, False, "PWCHANGE_SERVICE"),
    "support_desmd5": (0x4000, False, "SUPPORT_DESMD5"),
    "ok_as_delegate": (0x100000, False, "OK_AS_DELEGATE"),
    "ok_to_auth_as_delegate": (0x200000, False, "OK_TO_AUTH_AS_DELEGATE"),
    "no_auth_data_required": (0x400000, False, "NO_AUTH_DATA_REQUIRED"),
}

# Terse fields, by position.
T_EXPIRE, T_LASTPW, T_PWEXP, T_MAXLIFE, T_MODNAME, T_MODDATE, T_ATTR, T_KVNO, T_MKVNO, \
    T_POLICY, T_MAXRLIFE, T_LASTOK, T_LASTFAIL, T_FAILS, T_NKEYS = range(1, 16)


def add(realm, name, *opts):
    out, err, rc = realm.regctl(" ".join(["addprinc", *opts, name]))
    assert rc == 0
    assert out == 'Principal "%s@TEST.REALM" created.\n' % name, (out, err)
    return err


def test_addprinc_password_and_getprinc_lines(arealm):
    before = int(time.time())
    err = add(arealm, "gp1", "-pw", "Secret-1")
    assert err == NO_POLICY % "gp1"
    out = arealm.ok("getprinc gp1")
    expected = [
        r"Principal: gp1@TEST\.REALM",
        r"Expiration date: \[never\]",
        r"Last password change: " + DATE,
        r"Password expiration date: \[none\]",
        r"Maximum ticket life: \d+ days? \d{2}:\d{2}:\d{2}",
        r"Maximum renewable life: \d+ days? \d{2}:\d{2}:\d{2}",
        r"Last modified: " + DATE + r" \(root/admin@TEST\.REALM\)",
        r"Last successful authentication: \[never\]",
        r"Last failed authentication: \[never\]",
        r"Failed password attempts: 0",
        r"Number of keys: 2",
        r"Key: vno 1, aes256-cts-hmac-sha1-96, normal",
        r"Key: vno 1, aes128-cts-hmac-sha1-96, normal",
        r"MKey: vno 1",
        r"Attributes:",
        r"Policy: \[none\]",
    ]
    got = out.splitlines()
    assert len(got) == len(expected), out
    for pattern, line in zip(expected, got):
        assert re.fullmatch(pattern, line), (pattern, line)
    t = arealm.terse("gp1")
    assert t[0] == '"gp1@TEST.REALM"'
    assert before - 2 <= int(t[T_LASTPW]) <= int(time.time()) + 2
    assert t[T_MODNAME] == '"root/admin@TEST.REALM"'
    assert t[T_POLICY] == '"[none]"'
    assert t[T_KVNO] == "1" and t[T_MKVNO] == "1" and t[T_NKEYS] == "2"
    # Per key: key data version, kvno, enctype, salt type.
    assert t[16:] == ["2", "1", "18", "0", "2", "1", "17", "0"]


def test_addprinc_randkey(arealm):
    add(arealm, "rk1", "-randkey")
    f = arealm.getprinc("rk1")
    assert f["Number of keys"] == "2"
    assert f["keys"] == ["vno 1, aes256-cts-hmac-sha1-96, normal",
                         "vno 1, aes128-cts-hmac-sha1-96, normal"]


@pytest.mark.parametrize("keysalts,keys", [
    ("aes128-cts-hmac-sha1-96:normal", ["vno 1, aes128-cts-hmac-sha1-96, normal"]),
    ("aes256-cts:norealm,camellia128-cts-cmac:special",
     ["vno 1, aes256-cts-hmac-sha1-96, norealm", "vno 1, camellia128-cts-cmac, special"]),
    # "." and "-" also separate enctype and salt, even where the name holds a "-".
    ("aes128-cts-normal aes128-cts-hmac-sha256-128.onlyrealm",
     ["vno 1, aes128-cts-hmac-sha1-96, normal", "vno 1, aes128-cts-hmac-sha256-128, onlyrealm"]),
])
def test_addprinc_keysalt_lists(arealm, keysalts, keys):
    name = "ks%d" % (abs(hash(keysalts)) % 100000)
    for i, opt in enumerate(["-pw", "-randkey"]):
        args = ["-e", '"%s"' % keysalts] + (["-pw", "Pw-1"] if opt == "-pw" else ["-randkey"])
        add(arealm, name + str(i), *args)
        assert arealm.getprinc(name + str(i))["keys"] == keys


def test_addprinc_bad_keysalt(arealm):
    out, err, rc = arealm.regctl("addprinc -pw x -e nosuch:normal badks")
    assert err.startswith("add_principal: ")
    assert " while parsing keysalts nosuch:normal\n" + ADD_USAGE in err
    out, err, rc = arealm.regctl("getprinc badks")
    assert "Principal does not exist" in err


def test_addprinc_dates_and_lives(arealm):
    add(arealm, "dt1", "-pw", "x", "-expire", '"2030-01-02 03:04:05"', "-pwexpire", '"2031-06-07"',
        "-maxlife", '"2 hours"', "-maxrenewlife", '"3 days"')
    f = arealm.getprinc("dt1")
    assert f["Expiration date"] == "Wed Jan 02 03:04:05 UTC 2030"
    assert f["Password expiration date"] == "Sat Jun 07 00:00:00 UTC 2031"
    assert f["Maximum ticket life"] in ("0 days 02:00:00", "0 days 02:00:01")
    assert f["Maximum renewable life"] in ("3 days 00:00:00", "3 days 00:00:01")
    t = arealm.terse("dt1")
    assert t[T_EXPIRE] == "1893553445"
    assert int(t[T_MAXLIFE]) in (7200, 7201)
    # "never" is 0 for an absolute time, and relative forms count from now.
    add(arealm, "dt2", "-pw", "x", "-expire", "never", "-pwexpire", '"2 days"')
    t = arealm.terse("dt2")
    assert t[T_EXPIRE] == "0"
    assert abs(int(t[T_PWEXP]) - (time.time() + 2 * 86400)) < 10
    assert arealm.getprinc("dt2")["Expiration date"] == "[never]"


@pytest.mark.parametrize("opt,value", [
    ("-expire", "notadate"),
    ("-pwexpire", "31/31/31"),
    ("-maxlife", "notadate"),
    # Durations that would be negative are refused too.
    ("-maxlife", "never"),
    ("-maxrenewlife", '"1 hour ago"'),
    ("-maxlife", "1999-01-01"),
    # Past the last second a stored time holds.
    ("-expire", '"2038-01-19 03:14:08"'),
    ("-pwexpire", '"2038-06-01"'),
    ("-maxlife", '"2038-06-01"'),
])
def test_addprinc_invalid_dates(arealm, opt, value):
    out, err, rc = arealm.regctl("addprinc -pw x %s %s baddate" % (opt, value))
    assert rc == 0 and out == ""
    assert err.startswith('Invalid date specification "%s".\n' % value.strip('"') + ADD_USAGE)
    assert "Principal does not exist" in arealm.regctl("getprinc baddate")[1]


def test_dates_up_to_the_last_storable_second(arealm):
    add(arealm, "dt2038", "-randkey", "-expire", '"2038-01-19 03:14:07"')
    assert arealm.terse("dt2038")[T_EXPIRE] == "2147483647"
    for opt in ("-expire", "-pwexpire"):
        out, err, rc = arealm.regctl('modprinc %s "2038-06-01" dt2038' % opt)
        assert err.startswith('Invalid date specification "2038-06-01".\n'), err
    t = arealm.terse("dt2038")
    assert (t[T_EXPIRE], t[T_PWEXP]) == ("2147483647", "0")


@pytest.mark.parametrize("word", sorted(ATTRIBUTES))
def test_every_attribute(arealm, word):
    bit, inverted, shown = ATTRIBUTES[word]
    setter, clearer = ("-", "+") if inverted else ("+", "-")
    name = "at-" + word.replace("_", "")
    add(arealm, name, "-randkey", setter + word)
    t = arealm.terse(name)
    assert int(t[T_ATTR]) == bit
    assert arealm.getprinc(name)["Attributes"] == shown
    out, err, rc = arealm.regctl("modprinc %s%s %s" % (clearer, word, name))
    assert out == 'Principal "%s@TEST.REALM" modified.\n' % name and err == ""
    assert int(arealm.terse(name)[T_ATTR]) == 0
    assert arealm.getprinc(name)["Attributes"] == ""


@pytest.mark.parametrize("word", ["=requires_preauth", "+nosuch", "+requires_preaut", "requires_preauth"])
def test_bad_attribute_words(arealm, word):
    out, err, rc = arealm.regctl("addprinc -randkey %s badattr" % word)
    assert out == "" and ADD_USAGE in err


def test_attributes_combine_and_modprinc_keeps_others(arealm):
    add(arealm, "combo", "-randkey", "+requires_preauth", "-allow_forwardable", "-allow_tix")
    assert int(arealm.terse("combo")[T_ATTR]) == 0x80 | 0x2 | 0x40
    assert arealm.getprinc("combo")["Attributes"] == \
        "DISALLOW_FORWARDABLE DISALLOW_ALL_TIX REQUIRES_PRE_AUTH"
    arealm.ok("modprinc +allow_tix +ok_as_delegate combo")
    assert int(arealm.terse("combo")[T_ATTR]) == 0x80 | 0x2 | 0x100000


def test_value_before_principal_shows_usage(arealm):
    for opt in ["-pw", "-policy", "-expire", "-maxlife", "-kvno", "-e", "-x"]:
        out, err, rc = arealm.regctl("addprinc %s novalue" % opt)
        assert out == "" and err.startswith(ADD_USAGE), (opt, err)
    out, err, rc = arealm.regctl("addprinc")
    assert err.startswith(ADD_USAGE)


def test_kvno_option(arealm):
    add(arealm, "kv1", "-randkey", "-kvno", "5")
    assert arealm.terse("kv1")[T_KVNO] == "5"
    arealm.ok("modprinc -kvno 9 kv1")
    assert arealm.terse("kv1")[T_KVNO] == "9"


def test_policy_options(arealm):
    arealm.ok("addpol -minlength 3 princpol")
    err = add(arealm, "pp1", "-pw", "abcd", "-policy", "princpol")
    assert err == ""
    assert arealm.getprinc("pp1")["Policy"] == "princpol"
    arealm.ok("modprinc -clearpolicy pp1")
    assert arealm.getprinc("pp1")["Policy"] == "[none]"
    arealm.ok("modprinc -policy princpol pp1")
    assert arealm.terse("pp1")[T_POLICY] == '"princpol"'
    # -clearpolicy at creation: no notice, no warning.
    assert add(arealm, "pp2", "-pw", "x", "-clearpolicy") == ""
    out, err, rc = arealm.regctl("addprinc -pw x -policy nosuchpol pp3")
    assert err == 'add_principal: Policy does not exist while creating "pp3@TEST.REALM".\n'


def test_default_policy_notice(frealm):
    add(frealm, "np1", "-pw", "x")
    assert frealm.getprinc("np1")["Policy"] == "[none]"
    frealm.ok("addpol default")
    err = add(frealm, "np2", "-pw", "x")
    assert err == 'NOTICE: no policy specified for np2@TEST.REALM; assigning "default"\n'
    assert frealm.getprinc("np2")["Policy"] == "default"


def test_existing_principal(arealm):
    add(arealm, "dup1", "-randkey")
    out, err, rc = arealm.regctl("addprinc -randkey dup1")
    assert err.endswith('add_principal: Principal or policy already exists while creating '
                        '"dup1@TEST.REALM".\n')


def test_names_and_realms(arealm):
    """A name with an unescaped realm keeps it; an escaped at sign is part of the name."""
    out, err, rc = arealm.regctl("addprinc -randkey other@OTHER.REALM")
    assert out == 'Principal "other@OTHER.REALM" created.\n'
    out, err, rc = arealm.regctl(r"addprinc -randkey at\@sign")
    assert out == 'Principal "at\\@sign@TEST.REALM" created.\n'
    out, err, rc = arealm.regctl("getprinc at@sign")
    assert err == 'get_principal: Principal does not exist while retrieving "at@sign".\n'
    assert arealm.ok(r"getprinc at\@sign").startswith("Principal: at\\@sign@TEST.REALM\n")
    assert arealm.ok("getprinc other@OTHER.REALM").startswith("Principal: other@OTHER.REALM\n")


def test_modprinc(arealm):
    add(arealm, "mp1", "-pw", "x")
    before = arealm.terse("mp1")
    # Only the name: nothing to change, reported as modified.
    assert arealm.ok("modprinc mp1") == 'Principal "mp1@TEST.REALM" modified.\n'
    assert arealm.terse("mp1") == before
    arealm.ok('modprinc -maxlife "5 hours" -expire "2037-02-03 04:05:06" -pwexpire never mp1')
    t = arealm.terse("mp1")
    assert int(t[T_MAXLIFE]) in (18000, 18001)
    assert t[T_EXPIRE] == "2117246706"
    assert t[T_PWEXP] == "0"
    for opts in ["-pw y", "-randkey", "-e aes128-cts:normal"]:
        out, err, rc = arealm.regctl("modprinc %s mp1" % opts)
        assert out == "" and err.startswith(MOD_USAGE) and "[-unlock]" in err
    assert arealm.terse("mp1")[T_KVNO] == "1"
    out, err, rc = arealm.regctl("modprinc")
    assert err.startswith(MOD_USAGE)
    out, err, rc = arealm.regctl("modprinc +allow_tix nobody-mp")
    assert err == ('modify_principal: Principal does not exist while getting '
                   '"nobody-mp@TEST.REALM".\n')


def test_listprincs_patterns(arealm):
    for n in ["lp-alpha", "lp-beta", "lp-alpine", "lpsvc/one", "lpsvc/two"]:
        add(arealm, n, "-randkey")
    def listed(expr=None):
        return arealm.ok("listprincs" + (" " + expr if expr else "")).splitlines()
    everything = listed()
    assert "krbtgt/TEST.REALM@TEST.REALM" in everything and "lp-beta@TEST.REALM" in everything
    assert listed('"lp-al*"') == ["lp-alpha@TEST.REALM", "lp-alpine@TEST.REALM"]
    assert listed('"lpsvc/*"') == ["lpsvc/one@TEST.REALM", "lpsvc/two@TEST.REALM"]
    assert listed('"lp-?eta"') == ["lp-beta@TEST.REALM"]
    assert listed('"nomatch*"') == []
    out, err, rc = arealm.regctl("getprincs a b")
    assert err == "usage: get_principals [expression]\n"


def test_cpw(arealm):
    add(arealm, "cp1", "-pw", "first")
    assert arealm.ok("cpw -pw second cp1") == 'Password for "cp1@TEST.REALM" changed.\n'
    t = arealm.terse("cp1")
    assert t[T_KVNO] == "2" and t[T_NKEYS] == "2"
    assert arealm.ok("cpw -randkey cp1") == 'Key for "cp1@TEST.REALM" randomized.\n'
    assert arealm.terse("cp1")[T_KVNO] == "3"
    # -keepold keeps the keys of the previous version beside the new ones.
    arealm.ok("cpw -keepold -pw third cp1")
    f = arealm.getprinc("cp1")
    assert f["Number of keys"] == "4"
    assert sorted(k.split(",")[0] for k in f["keys"]) == ["vno 3", "vno 3", "vno 4", "vno 4"]
    arealm.ok("cpw -randkey -keepold -e aes128-cts:normal cp1")
    f = arealm.getprinc("cp1")
    assert "vno 5, aes128-cts-hmac-sha1-96, normal" in f["keys"]
    assert not any(k.startswith("vno 5, aes256") for k in f["keys"])
    arealm.ok("cpw -e aes256-cts:normal -pw fourth cp1")
    assert arealm.getprinc("cp1")["keys"] == ["vno 6, aes256-cts-hmac-sha1-96, normal"]
    # -pw wins over -randkey.
    assert arealm.ok("cpw -randkey -pw fifth cp1") == 'Password for "cp1@TEST.REALM" changed.\n'


def test_cpw_prompts_and_usage(arealm):
    add(arealm, "cp2", "-pw", "first")
    out, err, rc = arealm.regctl("cpw cp2", input="new-one\nnew-one\n")
    assert out == ('Enter password for principal "cp2@TEST.REALM": '
                   'Re-enter password for principal "cp2@TEST.REALM": '
                   'Password for "cp2@TEST.REALM" changed.\n')
    assert arealm.terse("cp2")[T_KVNO] == "2"
    out, err, rc = arealm.regctl("cpw cp2", input="one\ntwo\n")
    assert 'change_password: ' in err and 'while reading password for "cp2@TEST.REALM".' in err
    assert arealm.terse("cp2")[T_KVNO] == "2"
    usage = ("usage: change_password [-randkey] [-keepold] [-e keysaltlist] [-pw password] "
             "principal\n")
    assert arealm.regctl("cpw")[1] == usage
    assert arealm.regctl("cpw -bogus cp2")[1] == usage
    assert arealm.regctl("cpw -pw secret")[1] == "change_password: missing principal name\n" + usage
    # A single word is the principal, even with a leading minus.
    out, err, rc = arealm.regctl("cpw -randkey", input="a\na\n")
    assert err == ('change_password: Principal does not exist while changing password for '
                   '"-randkey@TEST.REALM".\n')
    out, err, rc = arealm.regctl("cpw -e nosuch cp2")
    assert err.endswith(" while parsing keysalts nosuch\n")


def test_delprinc(arealm):
    for n in ["dp1", "dp2", "dp3"]:
        add(arealm, n, "-randkey")
    out, err, rc = arealm.regctl("delprinc dp1", input="y\n")
    assert out == 'Are you sure you want to delete the principal "dp1@TEST.REALM"? (yes/no): '
    assert err == 'Principal "dp1@TEST.REALM" not deleted\n'
    arealm.terse("dp1")
    out, err, rc = arealm.regctl("delprinc dp1", input="yes\n")
    assert out.endswith('(yes/no): Principal "dp1@TEST.REALM" deleted.\n'
                        'Make sure that you have removed this principal from all ACLs before '
                        'reusing.\n')
    assert "does not exist" in arealm.regctl("getprinc dp1")[1]
    out = arealm.ok("delprinc -force dp2")
    assert out.startswith('Principal "dp2@TEST.REALM" deleted.\n')
    out, err, rc = arealm.regctl("delprinc dp3 -force")
    assert err == "usage: delete_principal [-force] principal\n"
    out, err, rc = arealm.regctl("delprinc -force nobody-dp")
    assert err == ('delete_principal: Principal does not exist while deleting principal '
                   '"nobody-dp@TEST.REALM"\n')


def test_renprinc(arealm):
    add(arealm, "rn-old", "-pw", "x", "+requires_preauth")
    out, err, rc = arealm.regctl("renprinc rn-old rn-new", input="no\n")
    assert out == ('Are you sure you want to rename the principal "rn-old@TEST.REALM" to '
                   '"rn-new@TEST.REALM"? (yes/no): ')
    assert err == 'Principal "rn-old@TEST.REALM" not renamed\n'
    out, err, rc = arealm.regctl("renprinc rn-old rn-new", input="yes\n")
    assert out.endswith('Principal "rn-old@TEST.REALM" renamed to "rn-new@TEST.REALM".\n'
                        'Make sure that you have removed the old principal from all ACLs before '
                        'reusing.\n'), out
    assert "does not exist" in arealm.regctl("getprinc rn-old")[1]
    assert int(arealm.terse("rn-new")[T_ATTR]) == 0x80
    arealm.ok("renprinc -force rn-new rn-third")
    assert arealm.regctl("renprinc rn-third")[1] == \
        "usage: rename_principal [-force] old_principal new_principal\n"


def test_getprinc_usage_and_terse_details(arealm):
    usage = "usage: get_principal [-terse] principal\n"
    assert arealm.regctl("getprinc")[1] == usage
    assert arealm.regctl("getprinc -x a")[1] == usage


@pytest.mark.skipif(not have_programs("kdc_test_realm"), reason="kdc_test_realm not built")
def test_getprinc_unknown_and_high_bits(arealm):
    """Bit 10 shows as UNKNOWN_0x00000400; bits above 22 are not shown."""
    arealm.run("kdc_test_realm", "add", "oddbits@TEST.REALM", "-attr", str(0x400 | 0x800000 | 0x80))
    # A change through the administration library records who modified the entry.
    arealm.ok('modprinc -maxlife "1 hour" oddbits')
    f = arealm.getprinc("oddbits")
    assert f["Attributes"] == "REQUIRES_PRE_AUTH UNKNOWN_0x00000400"
    assert int(arealm.terse("oddbits")[T_ATTR]) == 0x400 | 0x800000 | 0x80
