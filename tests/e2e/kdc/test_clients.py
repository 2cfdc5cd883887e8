"""The suite's own client obtains initial tickets from the KDC."""
import pexpect
import pytest

from conftest import needs_kdc
from harness.realm import have_programs

pytestmark = [needs_kdc, pytest.mark.skipif(not have_programs("tktobtain", "tktshow"),
                                            reason="tktobtain or tktshow is not built")]


@pytest.mark.parametrize("name,password", [("user", "userpass"), ("puser", "ppass")])
def test_tktobtain_gets_a_tgt(kdc, name, password):
    realm = kdc.realm
    child = realm.spawn("tktobtain", name)
    child.expect("Password for %s@TEST.REALM: " % name)
    child.sendline(password)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, child.before
    out = realm.run("tktshow").stdout
    assert "Default principal: %s@TEST.REALM" % name in out
    assert "krbtgt/TEST.REALM@TEST.REALM" in out


def test_tktobtain_wrong_password(kdc):
    realm = kdc.realm
    child = realm.spawn("tktobtain", "puser")
    child.expect("Password for puser@TEST.REALM: ")
    child.sendline("wrong")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus != 0
