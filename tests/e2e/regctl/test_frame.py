"""regctl.local start-up: options, the choice of principal, error reports, exit statuses, the
request table at the prompt."""
import os
import struct

import pytest

from conftest import AUTH_LINE, needs_regctl

pytestmark = needs_regctl

USAGE_START = "Usage: regctl.local [-r realm] [-p principal] [-q query] [clnt|local args]\n"


@pytest.mark.parametrize("args", [
    ["-t", "kt"],                  # -t without -k
    ["-c", "FILE:cc", "-k"],       # -c with -k
    ["-c", "FILE:cc", "-n"],       # -c with -n
    ["-n", "-k"],                  # -n with -k
    ["-l"], ["-u"], ["-v"],        # letters that only show the usage
    ["-Z"],                        # unknown letter
    ["-q"],                        # missing value
])
def test_usage(arealm, args):
    res = arealm.run_regctl(args + ["-q", "listprincs"] if args[-1] != "-q" else args)
    assert res.returncode == 1
    assert USAGE_START in res.stderr
    assert "\tlocal args: [-x db_args]* [-d dbname] [-e \"enc:salt ...\"] [-m]\n" in res.stderr
    assert res.stdout == ""


def test_admin_server_is_a_network_option(arealm):
    """-s reaches the local library, which refuses it; the usage text follows."""
    res = arealm.run_regctl(["-s", "127.0.0.1:1", "-q", "listprincs"])
    assert res.returncode == 1
    assert ("regctl.local: Configuration parameter not valid for a local administration client "
            "while initializing regctl.local interface\n") in res.stderr
    assert USAGE_START in res.stderr


def test_principal_from_user(arealm):
    env = dict(arealm.env, USER="bob")
    res = arealm.run_regctl(["-q", "get_privs"], env=env)
    assert res.stdout.startswith("Authenticating as principal bob/admin@TEST.REALM with password.\n")
    res = arealm.run_regctl(["-r", "OTHER.REALM", "-q", "get_privs"], env=env)
    assert res.stdout.startswith(
        "Authenticating as principal bob/admin@OTHER.REALM with password.\n")


def test_principal_from_login_name(arealm):
    env = dict(arealm.env)
    env.pop("USER")
    res = arealm.run_regctl(["-q", "get_privs"], env=env)
    import pwd
    me = pwd.getpwuid(os.getuid()).pw_name
    assert res.stdout.startswith(
        "Authenticating as principal %s/admin@TEST.REALM with password.\n" % me)


def write_ccache(path, components, realm):
    """A version 4 credential cache holding only its principal."""
    def data(b):
        return struct.pack(">I", len(b)) + b
    princ = struct.pack(">II", 1, len(components)) + data(realm.encode())
    for c in components:
        princ += data(c.encode())
    with open(path, "wb") as f:
        f.write(struct.pack(">HH", 0x0504, 0) + princ)


@pytest.mark.parametrize("components", [["alice", "root"], ["alice"]])
def test_principal_from_default_cache(arealm, components):
    """alice/root@R and alice@R in the default cache both give alice/admin@R (the cache's
    realm, not the default one)."""
    write_ccache(arealm.ccache, components, "CACHE.REALM")
    try:
        res = arealm.run_regctl(["-q", "get_privs"])
    finally:
        os.unlink(arealm.ccache)
    assert res.stdout.startswith(
        "Authenticating as principal alice/admin@CACHE.REALM with password.\n")


def test_principal_from_named_cache(arealm):
    """With -c the cache's principal is used as it is, and quit warns that the credentials
    stay."""
    path = os.path.join(arealm.dir, "named_cc")
    write_ccache(path, ["carol", "x"], "TEST.REALM")
    res = arealm.run_regctl(["-c", "FILE:" + path, "-q", "get_privs"])
    assert res.returncode == 0
    assert res.stdout == ("Authenticating as principal carol/x@TEST.REALM with existing "
                          "credentials.\ncurrent privileges: INQUIRE ADD MODIFY DELETE\n")
    assert res.stderr == "\n\a\a\aAdministration credentials NOT DESTROYED.\n"


def test_explicit_principal_and_keytab_messages(arealm):
    res = arealm.run_regctl(["-p", "admin/x", "-k", "-t", "FILE:/nonexistent", "-q", "get_privs"])
    assert res.stdout.startswith("Authenticating as principal admin/x with keytab "
                                 "FILE:/nonexistent.\n")
    res = arealm.run_regctl(["-p", "admin/x", "-n", "-q", "get_privs"])
    assert res.stdout.startswith(
        "Authenticating as principal admin/x with password; anonymous requested.\n")


def test_unknown_request_exits_1_with_the_query(arealm):
    out, err, rc = arealm.regctl("frobnicate the -pw secret")
    assert rc == 1
    assert err == "regctl.local: Command not found frobnicate the -pw secret\n"


def test_failing_request_exits_0(arealm):
    out, err, rc = arealm.regctl("getprinc nobody-here")
    assert rc == 0
    assert err == ('get_principal: Principal does not exist while retrieving '
                   '"nobody-here@TEST.REALM".\n')


def test_code_zero_report_shows_only_the_name(arealm):
    out, err, rc = arealm.regctl("cpw -pw secret")
    assert rc == 0
    assert err.startswith("change_password: missing principal name\n")


def test_other_program_name_keeps_the_default_reporter(arealm, tmp_path):
    """Under another name the error-table library's own reporter is used."""
    link = tmp_path / "regctl-copy"
    from harness.realm import program
    os.symlink(program("regctl.local"), link)
    import subprocess
    res = subprocess.run([str(link), "-q", "cpw -pw secret"], capture_output=True, text=True,
                         env=arealm.env, cwd=arealm.dir, timeout=60)
    assert res.returncode == 0
    assert res.stdout.startswith("Authenticating as principal root/admin@TEST.REALM")
    assert "change_password: " in res.stderr and "missing principal name" in res.stderr


def test_bad_keysalt_option(arealm):
    res = arealm.run_regctl(["-e", "nosuch:normal", "-q", "get_privs"])
    assert res.returncode == 1
    assert res.stderr.startswith("regctl.local: ")
    assert res.stderr.endswith(" while parsing keysalts nosuch:normal\n")


def test_database_arguments(arealm, tmp_path):
    """-d names the database; each -d adds an argument and the last one opens."""
    res = arealm.run_regctl(["-d", str(tmp_path / "missing"), "-q", "listprincs"])
    assert res.returncode == 1
    assert "while initializing regctl.local interface" in res.stderr
    res = arealm.run_regctl(["-d", str(tmp_path / "missing"), "-d", arealm.database, "-q",
                             "listprincs"])
    assert res.returncode == 0, res.stderr
    assert "krbtgt/TEST.REALM@TEST.REALM\n" in res.stdout


def test_query_and_password_leave_the_process_list(arealm):
    """The -q text (which may carry -pw) and -w are overwritten in the arguments at once."""
    from harness.realm import arguments_while_confirming, program
    seen, err = arguments_while_confirming(
        [program("regctl.local"), "-w", "admin-Secret", "-q", "delprinc scrubme-x"],
        arealm.env, arealm.dir)
    assert "admin-Secret" not in seen
    assert "scrubme-x" not in seen
    assert "regctl.local" in seen
    assert 'Principal "scrubme-x@TEST.REALM" not deleted\n' in err


def test_prompt_lists_requests_and_quits(arealm, session_of):
    s = session_of(arealm)
    out = s.run("?")
    # The listing goes through the pager; every request of the table is named.
    for name in ["add_principal, addprinc, ank", "get_privs, getprivs", "ktadd, xst",
                 "list_requests, lr, ?", "quit, exit, q", "purgekeys",
                 "del_string, delstr"]:
        assert name in out, out
    assert s.quit() == 0


def test_end_of_input_exits_0(arealm):
    res = arealm.run_regctl([], input="get_privs\n")
    assert res.returncode == 0
    assert "current privileges: INQUIRE ADD MODIFY DELETE" in res.stdout


def test_words_besides_options_are_ignored(arealm):
    res = arealm.run_regctl(["extra", "-q", "get_privs", "words"])
    assert res.returncode == 0
    assert res.stdout.endswith("current privileges: INQUIRE ADD MODIFY DELETE\n")


def test_master_key_from_keyboard(arealm):
    from conftest import MASTER_PASSWORD
    res = arealm.run_regctl(["-m", "-q", "get_privs"], input=MASTER_PASSWORD + "\n")
    assert res.returncode == 0, res.stderr
    assert res.stdout.endswith("Enter KDC database master key: "
                               "current privileges: INQUIRE ADD MODIFY DELETE\n")
    res = arealm.run_regctl(["-m", "-q", "get_privs"], input="not-the-key\n")
    assert res.returncode == 1
    assert res.stderr == ("regctl.local: Master key does not match database while "
                          "initializing regctl.local interface\n")


def test_database_argument_passed_on(arealm):
    """-x arguments reach the database module, which refuses one it does not know."""
    res = arealm.run_regctl(["-x", "nosuchoption=1", "-q", "get_privs"])
    assert res.returncode == 1
    assert res.stderr.endswith(" while initializing regctl.local interface\n")
