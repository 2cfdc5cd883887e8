"""pwmend against our KDC (for the regctl/changepw ticket) and the fixture password-change
server of chpw_fixture.py, over UDP and over TCP."""

import os

import pexpect
import pytest

from chpw_fixture import ChpwServer
from credtools_helpers import CHPW_PASSWORD, REALM, needs, needs_kdc
from harness.realm import Realm, program

pytestmark = [needs_kdc, needs("pwmend")]


@pytest.fixture
def chpw(realm):
    server = ChpwServer(REALM, CHPW_PASSWORD, realm.kpasswd_port, host=realm.kdc_host)
    yield server
    server.stop()


def pwmend(realm, *args, current="userpass", new=("newpass1", "newpass1")):
    child = pexpect.spawn(program("pwmend"), list(args), env=realm.env, cwd=realm.dir,
                          timeout=60, encoding="utf-8")
    child.expect(r"Password for \S+: ")
    child.sendline(current)
    i = child.expect([r"Enter new password: ", pexpect.EOF])
    if i == 0:
        child.sendline(new[0])
        child.expect(r"Enter it again: ")
        child.sendline(new[1])
        child.expect(pexpect.EOF)
    out = child.before
    child.close()
    return child.exitstatus, out


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_password_changed(realm, chpw, transport):
    if transport == "tcp":
        # A server named with the "tcp/" prefix is reached over TCP only.
        with open(realm.config) as f:
            text = f.read()
        with open(realm.config, "w") as f:
            f.write(text.replace("kpasswd_server = ", "kpasswd_server = tcp/"))
    status, out = pwmend(realm, "user")
    assert status == 0, (out, chpw.errors)
    assert "Password changed." in out
    assert set(chpw.received) == {b"newpass1"}
    assert chpw.transports[0] == transport


def test_refused_by_the_service(realm, chpw):
    chpw.result = (4, b"Password is too short")
    status, out = pwmend(realm, "user")
    assert status == 2, (out, chpw.errors)
    assert "New password refused: Password is too short" in out


def test_refused_in_an_error_reply(realm, chpw):
    chpw.as_error = True
    chpw.result = (2, b"Password service failed here")
    status, out = pwmend(realm, "user")
    assert status == 2, (out, chpw.errors)
    assert "Password service failed: Password service failed here" in out


def test_refused_without_a_text(realm, chpw):
    chpw.result = (5, b"")
    status, out = pwmend(realm, "user")
    assert status == 2, (out, chpw.errors)
    lines = [l.strip() for l in out.splitlines() if l.strip()]
    assert lines[-1] == "Not authorized to change this password"


def test_wrong_current_password(realm, chpw):
    status, out = pwmend(realm, "user", current="wrong")
    assert status == 1
    assert out.strip().endswith("%s: Password incorrect while getting initial ticket"
                                % program("pwmend"))
    assert chpw.received == []


def test_principal_from_the_default_cache(realm, chpw):
    realm.run("tktobtain", "other", input="otherpass\n")
    # The cache's tickets armor the request.
    child = pexpect.spawn(program("pwmend"), [], env=realm.env, cwd=realm.dir, timeout=60,
                          encoding="utf-8")
    if child.expect_exact(["Password for other@%s: " % REALM, pexpect.EOF]) == 1:
        raise AssertionError(child.before)
    child.sendline("otherpass")
    child.expect("Enter new password: ")
    child.sendline("x1")
    child.expect("Enter it again: ")
    child.sendline("x1")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, child.before
    assert set(chpw.received) == {b"x1"}


def test_usage(tmp_path):
    r = Realm(tmp_path / "r").run("pwmend", "a", "b", check=False)
    assert r.returncode == 1
    assert r.stderr == "usage: %s [principal]\n" % program("pwmend")


def test_new_passwords_that_differ(realm, chpw):
    status, out = pwmend(realm, "user", new=("one", "two"))
    assert status == 1
    assert out.strip().endswith(" while reading password")
    assert chpw.received == []


def test_login_name_without_a_cache(realm, chpw):
    import pwd
    login = pwd.getpwuid(os.getuid()).pw_name
    realm.run("kdc_test_realm", "add", login, "-pw", "loginpass")
    child = pexpect.spawn(program("pwmend"), [], env=realm.env, cwd=realm.dir, timeout=60,
                          encoding="utf-8")
    child.expect_exact("Password for %s@%s: " % (login, REALM))
    child.sendline("loginpass")
    child.expect("Enter new password: ")
    child.sendline("n1")
    child.expect("Enter it again: ")
    child.sendline("n1")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, child.before
    assert set(chpw.received) == {b"n1"}
