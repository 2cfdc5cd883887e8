"""get_privs, lock and unlock, purgekeys and the string-attribute requests."""
import subprocess

import pytest

from conftest import needs_regctl
from harness.realm import program

pytestmark = needs_regctl


def test_get_privs(arealm):
    assert arealm.ok("get_privs") == "current privileges: INQUIRE ADD MODIFY DELETE\n"
    assert arealm.ok("getprivs") == "current privileges: INQUIRE ADD MODIFY DELETE\n"
    assert arealm.regctl("get_privs extra")[1] == "usage: get_privs\n"


def test_purgekeys(arealm):
    arealm.ok("addprinc -pw Pass-1 pk1")
    for pw in ["Pass-2", "Pass-3", "Pass-4"]:
        arealm.ok("cpw -keepold -pw %s pk1" % pw)
    def kvnos():
        return sorted({int(k.split(",")[0].split()[1]) for k in arealm.getprinc("pk1")["keys"]})
    assert kvnos() == [1, 2, 3, 4]
    assert arealm.ok("purgekeys -keepkvno 3 pk1") == \
        'Old keys for principal "pk1@TEST.REALM" purged.\n'
    assert kvnos() == [3, 4]
    # Without -keepkvno only the current keys stay.
    arealm.ok("purgekeys pk1")
    assert kvnos() == [4]
    usage = "usage: purgekeys [-keepkvno oldest_kvno_to_keep] principal\n"
    assert arealm.regctl("purgekeys")[1] == usage
    assert arealm.regctl("purgekeys -keepkvno 3")[1] == usage
    assert arealm.regctl("purgekeys -all pk1")[1] == usage
    assert arealm.regctl("purgekeys -keep 3 pk1")[1] == usage
    out, err, rc = arealm.regctl("purgekeys nobody-pk")
    assert err == ('purgekeys: Principal does not exist while purging keys for principal '
                   '"nobody-pk@TEST.REALM"\n')


def test_string_attributes(arealm):
    arealm.ok("addprinc -randkey str1")
    assert arealm.ok("getstrs str1") == "(No string attributes.)\n"
    assert arealm.ok("setstr str1 session_enctypes aes128-cts") == \
        'Attribute set for principal "str1@TEST.REALM".\n'
    arealm.ok('set_string str1 note "two words"')
    assert arealm.ok("get_strings str1") == "session_enctypes: aes128-cts\nnote: two words\n"
    arealm.ok("setstr str1 note replaced")
    assert arealm.ok("getstrs str1") == "session_enctypes: aes128-cts\nnote: replaced\n"
    assert arealm.ok("delstr str1 session_enctypes") == \
        'Attribute removed from principal "str1@TEST.REALM".\n'
    assert arealm.ok("getstrs str1") == "note: replaced\n"
    assert arealm.regctl("getstrs")[1] == "usage: get_strings principal\n"
    assert arealm.regctl("setstr str1 k")[1] == "usage: set_string principal key value\n"
    assert arealm.regctl("delstr str1")[1] == "usage: del_string principal key\n"
    out, err, rc = arealm.regctl("getstrs nobody-str")
    assert err == ('get_strings: Principal does not exist while getting attributes for '
                   'principal "nobody-str@TEST.REALM"\n')
    out, err, rc = arealm.regctl("setstr nobody-str a b")
    assert err == ('set_string: Principal does not exist while setting attribute on principal '
                   '"nobody-str@TEST.REALM"\n')
    out, err, rc = arealm.regctl("delstr nobody-str a")
    assert err == ('del_string: Principal does not exist while deleting attribute from '
                   'principal "nobody-str@TEST.REALM"\n')


def test_lock_and_unlock(frealm, session_of):
    """lock holds the database: another program waits or fails until unlock; lock twice and
    unlock without a lock do nothing; quit releases a lock still held."""
    s = session_of(frealm)
    assert s.run("unlock") == ""
    assert s.run("lock") == ""
    assert s.run("lock") == ""
    other = subprocess.run([program("regctl.local"), "-q", "addprinc -randkey during-lock"],
                           capture_output=True, text=True, env=frealm.env, cwd=frealm.dir,
                           timeout=60)
    assert 'Principal "during-lock@TEST.REALM" created.' not in other.stdout
    assert other.stderr != ""
    # The session itself still works under its own lock.
    assert s.run("get_privs") == "current privileges: INQUIRE ADD MODIFY DELETE\n"
    assert s.run("unlock") == ""
    frealm.ok("addprinc -randkey after-unlock")
    assert s.run("lock") == ""
    assert s.quit() == 0
    frealm.ok("addprinc -randkey after-quit")
