"""ktadd and ktremove of regctl.local, with the keytabs read back by impacket."""
import os
import stat

import pytest

from conftest import keytab_keys, needs_regctl

pytestmark = needs_regctl

KTADD_USAGE = ("Usage: ktadd [-k[eytab] keytab] [-q] [-e keysaltlist] [-norandkey] "
               "[principal | -glob princ-exp] [...]\n")
KTREM_USAGE = "Usage: ktremove [-k[eytab] keytab] [-q] principal [kvno|\"all\"|\"old\"]\n"


def kvno(realm, name):
    return int(realm.terse(name)[8])


def added(name, kvno, enctypes, keytab):
    return "".join("Entry for principal %s with kvno %d, encryption type %s added to keytab %s.\n"
                   % (name, kvno, e, keytab) for e in enctypes)


BOTH = ["aes256-cts-hmac-sha1-96", "aes128-cts-hmac-sha1-96"]


def test_ktadd_plain_file_is_wrfile(arealm):
    arealm.ok("addprinc -randkey kt/one")
    out = arealm.ok("ktadd -k kt1.keytab kt/one")
    assert out == added("kt/one", 2, BOTH, "WRFILE:kt1.keytab")
    path = os.path.join(arealm.dir, "kt1.keytab")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    entries = keytab_keys(path)
    assert [(n, v, e) for n, v, e, _ in entries] == [("kt/one", 2, 18), ("kt/one", 2, 17)]
    assert kvno(arealm, "kt/one") == 2
    # A second ktadd appends new keys of a new version; -keytab is the same option.
    out = arealm.ok("ktadd -keytab kt1.keytab kt/one")
    assert out == added("kt/one", 3, BOTH, "WRFILE:kt1.keytab")
    assert [v for _, v, _, _ in keytab_keys(path)] == [2, 2, 3, 3]


def test_ktadd_typed_name_default_keytab_and_quiet(arealm):
    arealm.ok("addprinc -randkey kt/two")
    path = os.path.join(arealm.dir, "typed.keytab")
    out = arealm.ok("ktadd -k FILE:%s kt/two" % path)
    assert out == added("kt/two", 2, BOTH, "FILE:" + path)
    assert arealm.ok("ktadd -q -k FILE:%s kt/two" % path) == ""
    assert len(keytab_keys(path)) == 4
    # Without -k: the default keytab of the environment.
    out = arealm.ok("ktadd kt/two")
    assert out == added("kt/two", 4, BOTH, "FILE:" + arealm.keytab)
    assert {v for _, v, _, _ in keytab_keys(arealm.keytab)} == {4}


def test_ktadd_keysalts_and_norandkey(arealm):
    arealm.ok("addprinc -randkey kt/three")
    path = os.path.join(arealm.dir, "kt3.keytab")
    out = arealm.ok("ktadd -k %s -e aes128-cts:normal kt/three" % path)
    assert out == added("kt/three", 2, ["aes128-cts-hmac-sha1-96"], "WRFILE:" + path)
    first = keytab_keys(path)
    assert [(v, e) for _, v, e, _ in first] == [(2, 17)]
    # -norandkey writes the current keys without changing them.
    out = arealm.ok("ktadd -k %s -norandkey kt/three" % path)
    assert out == added("kt/three", 2, ["aes128-cts-hmac-sha1-96"], "WRFILE:" + path)
    assert kvno(arealm, "kt/three") == 2
    again = keytab_keys(path)
    assert again[1] == first[0]
    out, err, rc = arealm.regctl("ktadd -k %s -norandkey -e aes256-cts:normal kt/three" % path)
    assert err == "cannot specify keysaltlist when not changing key\n"
    assert kvno(arealm, "kt/three") == 2
    out, err, rc = arealm.regctl("ktadd -k %s -e nosuch kt/three" % path)
    assert err.startswith("ktadd: ") and err.endswith(" while parsing keysalts nosuch\n")


def test_ktadd_glob_missing_and_usage(arealm):
    for n in ["gl/a", "gl/b"]:
        arealm.ok("addprinc -randkey " + n)
    path = os.path.join(arealm.dir, "glob.keytab")
    out, err, rc = arealm.regctl('ktadd -k %s -q nosuch-kt -glob "gl/*" gl/a' % path)
    assert err == "regctl.local: Principal nosuch-kt does not exist.\n"
    names = [(n, v) for n, v, _, _ in keytab_keys(path)]
    assert names == [("gl/a", 2), ("gl/a", 2), ("gl/b", 2), ("gl/b", 2), ("gl/a", 3), ("gl/a", 3)]
    for words in ["ktadd", "ktadd -q", "ktadd -k", "ktadd -k a -k b gl/a", "ktadd -e"]:
        assert arealm.regctl(words)[1] == KTADD_USAGE, words
    out, err, rc = arealm.regctl("ktadd -k %s -glob" % path)
    assert err == KTADD_USAGE


def test_ktremove(arealm):
    arealm.ok("addprinc -randkey kr/a")
    path = os.path.join(arealm.dir, "rem.keytab")
    for _ in range(3):
        arealm.ok("ktadd -q -k %s kr/a" % path)      # versions 2, 3, 4
    arealm.ok("ktadd -q -k %s -e aes128-cts:normal kt/one" % path)
    def versions():
        return [(n, v) for n, v, _, _ in keytab_keys(path)]
    # No version: every entry of the highest one.
    out = arealm.ok("ktremove -k %s kr/a" % path)
    assert out == ("Entry for principal kr/a with kvno 4 removed from keytab WRFILE:%s.\n" % path) * 2
    assert versions().count(("kr/a", 4)) == 0
    # A given version.
    out = arealm.ok("ktremove -k %s kr/a 2" % path)
    assert out.count("with kvno 2 removed") == 2
    out, err, rc = arealm.regctl("ktremove -k %s kr/a 2" % path)
    assert err == ("regctl.local: No entry for principal kr/a with kvno 2 exists in keytab "
                   "WRFILE:%s\n" % path)
    # "old" with one version left removes nothing.
    out, err, rc = arealm.regctl("ktremove -k %s kr/a old" % path)
    assert out == ""
    assert err == ("regctl.local: There is only one entry for principal kr/a in keytab "
                   "WRFILE:%s\n" % path)
    arealm.ok("ktadd -q -k %s kr/a" % path)          # version 5
    out = arealm.ok("ktremove -k %s kr/a old" % path)
    assert out.count("with kvno 3 removed") == 2
    assert [v for n, v in versions() if n == "kr/a"] == [5, 5]
    # "all", quietly; the other principal's entry stays.
    assert arealm.ok("ktremove -q -k %s kr/a all" % path) == ""
    assert [n for n, _ in versions()] == ["kt/one"]
    out, err, rc = arealm.regctl("ktremove -k %s kr/a" % path)
    assert err == ("regctl.local: No entry for principal kr/a exists in keytab WRFILE:%s\n"
                   % path)
    missing = os.path.join(arealm.dir, "missing.keytab")
    out, err, rc = arealm.regctl("ktremove -k %s kr/a" % missing)
    assert err == "regctl.local: Keytab WRFILE:%s does not exist.\n" % missing
    for words in ["ktremove", "ktremove -q", "ktremove a b c", "ktremove -k", "ktremove -k a -k b p"]:
        assert arealm.regctl(words)[1] == KTREM_USAGE, words


def test_keytab_names_take_the_r_realm(arealm, tmp_path):
    """With -r, ktadd and ktremove complete principal names with that realm, as every other
    request does, not with the library's default realm."""
    conf = tmp_path / "other-default.conf"
    with open(arealm.config) as f:
        conf.write_text(f.read().replace("default_realm = TEST.REALM",
                                         "default_realm = OTHER.REALM"))
    env = dict(arealm.env, RIV5_CONFIG=str(conf))
    arealm.ok("addprinc -randkey rr/svc")
    path = os.path.join(arealm.dir, "rr.keytab")
    res = arealm.run_regctl(["-r", "TEST.REALM", "-q", "ktadd -k %s rr/svc" % path], env=env)
    assert res.returncode == 0 and res.stderr == "", res.stderr
    assert "Entry for principal rr/svc with kvno 2" in res.stdout
    from impacket.krb5.keytab import Keytab
    realms = {e.main_part["principal"].realm["data"].decode()
              for e in Keytab.loadFile(path).entries}
    assert realms == {"TEST.REALM"}
    res = arealm.run_regctl(["-r", "TEST.REALM", "-q", "ktremove -k %s rr/svc all" % path],
                            env=env)
    assert res.stderr == ""
    assert res.stdout.count("removed from keytab") == 2
