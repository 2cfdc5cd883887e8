"""regctl.local at its prompt on a pseudo-terminal, and request lines piped on standard input."""
import pexpect

from conftest import needs_regctl

pytestmark = needs_regctl


def test_addprinc_and_cpw_prompt_for_passwords(arealm, session_of):
    s = session_of(arealm)
    out = s.answer("addprinc ia-user",
                   (r'Enter password for principal "ia-user@TEST.REALM": ', "Typed-pass-1"),
                   (r'Re-enter password for principal "ia-user@TEST.REALM": ', "Typed-pass-1"))
    assert 'Principal "ia-user@TEST.REALM" created.' in out
    # Typed passwords are not echoed.
    assert "Typed-pass-1" not in out
    out = s.answer("cpw ia-user",
                   (r'Enter password for principal "ia-user@TEST.REALM": ', "Typed-pass-2"),
                   (r'Re-enter password for principal "ia-user@TEST.REALM": ', "Typed-pass-3"))
    assert "change_password: " in out and 'while reading password for "ia-user@TEST.REALM".' in out
    out = s.run("getprinc -terse ia-user")
    assert out.split("\t")[8] == "1"
    out = s.answer("cpw ia-user",
                   (r'Enter password for principal "ia-user@TEST.REALM": ', "Typed-pass-2"),
                   (r'Re-enter password for principal "ia-user@TEST.REALM": ', "Typed-pass-2"))
    assert 'Password for "ia-user@TEST.REALM" changed.' in out
    assert s.run("getprinc -terse ia-user").split("\t")[8] == "2"
    assert s.quit() == 0


def test_confirmations_at_the_prompt(arealm, session_of):
    s = session_of(arealm)
    s.run("addprinc -randkey ia-del")
    out = s.answer("delprinc ia-del",
                   (r'Are you sure you want to delete the principal "ia-del@TEST.REALM"\? '
                    r'\(yes/no\): ', "yes"))
    assert 'Principal "ia-del@TEST.REALM" deleted.' in out
    s.run("addpol ia-pol")
    out = s.answer("delpol ia-pol", (r'\(yes/no\): ', "y"))
    assert 'Policy "ia-pol" not deleted.' in out
    assert "Policy: ia-pol" in s.run("getpol ia-pol")
    # Errors do not end the loop; the prompt comes back after each.
    assert "Principal does not exist" in s.run("getprinc ia-del")
    assert 'Unknown request "nosuchrequest".' in s.run("nosuchrequest")
    assert s.quit() == 0


def test_piped_lines_after_a_confirmation_still_run(arealm):
    """The answer to a confirmation is read without taking the request lines after it."""
    arealm.ok("addprinc -randkey pipe-del")
    res = arealm.run_regctl([], input="delprinc pipe-del\nyes\ngetprinc pipe-del\n"
                                      "addprinc -randkey pipe-after\n")
    assert res.returncode == 0
    assert 'Principal "pipe-del@TEST.REALM" deleted.' in res.stdout
    assert "Principal does not exist" in res.stderr
    assert 'Principal "pipe-after@TEST.REALM" created.' in res.stdout


def test_quit_aliases_and_end_of_input(arealm, session_of):
    for word in ["exit", "q"]:
        s = session_of(arealm)
        s.child.sendline(word)
        s.child.expect(pexpect.EOF)
        s.child.close()
        assert s.child.exitstatus == 0
    s = session_of(arealm)
    s.child.sendeof()
    s.child.expect(pexpect.EOF)
    s.child.close()
    assert s.child.exitstatus == 0
