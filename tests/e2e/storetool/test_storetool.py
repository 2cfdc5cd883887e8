"""storetool on a realm made from nothing: create, stash, ark, destroy, the frame's options and
exit statuses; the files it writes are read back through the database library and impacket."""
import os
import struct
import subprocess
import time

import pexpect
import pytest

from conftest import MASTER_PASSWORD, canonical_host, needs_storetool
from harness.realm import program

from impacket.krb5.crypto import _enctype_table
from impacket.krb5.keytab import Keytab

pytestmark = needs_storetool

REALM = "TEST.REALM"
AES256, AES128, RC4 = 18, 17, 23
DISALLOW_TGT_BASED, DISALLOW_ALL_TIX, REQUIRES_PWCHANGE, PWCHANGE_SERVICE = 0x4, 0x40, 0x200, 0x2000


def master_key(password=MASTER_PASSWORD, enctype=AES256):
    return _enctype_table[enctype].string_to_key(password, REALM + "KM", None).contents


def stash_entries(path):
    """(principal, kvno, enctype, key bytes) of every entry of a keytab-format stash file."""
    kt = Keytab.loadFile(path)
    out = []
    for e in kt.entries:
        if e.deleted:
            continue
        kb = e.main_part["keyblock"]
        out.append((e.main_part["principal"].prettyPrint().decode(), e.kvno, kb["keytype"],
                    bytes(kb["keyvalue"]["data"])))
    return out


needs_kdc_helper = pytest.mark.skipif(not os.access(program("kdc_test_realm"), os.X_OK),
                                      reason="kdc_test_realm (principals with chosen attributes) is not built")


def admin_names():
    return ["regctl/%s@%s" % (canonical_host(), REALM), "regctl/admin@" + REALM,
            "regctl/changepw@" + REALM]


# ---- the frame --------------------------------------------------------------------------------

@pytest.mark.parametrize("args, text", [
    ([], "Usage: storetool"),
    (["-r", REALM], "Usage: storetool"),
    (["create", "create"], "Usage: storetool"),
    (["-r"], "Usage: storetool"),
    (["-kv", "0", "create"], ": 0 is an invalid mkeyVNO"),
    (["-kv", "two", "create"], ": two is an invalid mkeyVNO"),
    (["-k", "no-such-type", "create"], ": no-such-type is an invalid enctype"),
])
def test_usage_and_bad_options_exit_1(srealm, args, text):
    res = srealm.storetool(*args)
    assert res.returncode == 1
    assert text in res.stderr
    assert srealm.db_files() == []


def test_usage_text_lists_every_command_line(srealm):
    err = srealm.storetool().stderr
    assert err.startswith("Usage: storetool [-x db_args]* [-r realm] [-d dbname] [-k mkeytype] "
                          "[-M mkeyname]\n")
    assert "\tark     [-e etype_list] principal\n" in err
    assert err.endswith("\t\t\tLook at each database documentation for supported arguments\n")


def test_options_after_the_command_word_apply_to_the_run(srealm, tmp_path):
    # "-d" after the command word still names the database of the whole run.
    other = str(tmp_path / "elsewhere")
    res = srealm.storetool("create", "-d", other, "-s", "-W", "-P", MASTER_PASSWORD)
    assert res.returncode == 0, res.stderr
    assert "Initializing database '%s' for realm '%s'" % (other, REALM) in res.stdout
    assert os.path.exists(other + ".mdb")
    assert srealm.db_files() == []


def test_realm_option_anywhere_names_the_realm_of_the_run(srealm, tmp_path):
    other = ["-d", str(tmp_path / "odb"), "-sf", str(tmp_path / "ostash")]
    res = srealm.storetool("create", "-s", "-P", MASTER_PASSWORD, "-r", "OTHER.REALM", *other)
    assert res.returncode == 0, res.stderr
    assert "for realm 'OTHER.REALM',\nmaster key name 'K/M@OTHER.REALM'" in res.stdout
    assert [e[:3] for e in stash_entries(str(tmp_path / "ostash"))] == [
        ("K/M@OTHER.REALM", 1, AES256)]
    # A name without a realm is in the realm given with "-r", after the command word too.
    res = srealm.storetool(*other, "ark", "krbtgt/OTHER.REALM", "-r", "OTHER.REALM")
    assert res.returncode == 0, res.stderr
    assert res.stdout == "krbtgt/OTHER.REALM changed\n"


# ---- create -----------------------------------------------------------------------------------

def test_create_with_password_option(srealm):
    res = srealm.create()
    assert res.stdout == ("Loading random data\n"
                          "Initializing database '%s' for realm '%s',\n"
                          "master key name 'K/M@%s'\n" % (srealm.database, REALM, REALM))
    assert res.stderr == ""
    assert os.path.exists(srealm.database + ".mdb")
    assert os.stat(srealm.database + ".mdb").st_mode & 0o077 == 0

    # The stash: a keytab holding K/M, version 1, the key derived from the password.
    assert os.stat(srealm.stash).st_mode & 0o777 == 0o600
    assert stash_entries(srealm.stash) == [("K/M@" + REALM, 1, AES256, master_key())]

    assert srealm.names() == {"K/M@" + REALM, "krbtgt/%s@%s" % (REALM, REALM), *admin_names()}

    km = srealm.entry("K/M")
    assert km["attributes"] == DISALLOW_ALL_TIX
    assert km["len"] == 38 and km["mkvno"] == 1
    assert km["mod_name"] == "db_creation@" + REALM
    assert [(k["kvno"], k["enctype"]) for k in km["keys"]] == [(1, AES256)]
    assert km["max_life"] == 86400

    tgt = srealm.entry("krbtgt/" + REALM)
    assert tgt["attributes"] == 0 and tgt["len"] == 38
    assert tgt["mod_name"] == "db_creation@" + REALM
    assert tgt["max_life"] == 86400
    assert sorted((k["kvno"], k["enctype"]) for k in tgt["keys"]) == [(1, AES128), (1, AES256)]
    assert all(k["digest"] for k in tgt["keys"])  # decrypt under the master key


@pytest.mark.skipif(not os.access(program("tktshow"), os.X_OK), reason="tktshow is not built")
def test_stash_listed_by_our_keytab_lister(srealm):
    srealm.create()
    res = srealm.run("tktshow", "-k", "-K", "-e", "FILE:" + srealm.stash)
    assert "   1 K/M@%s (aes256-cts-hmac-sha1-96)  (0x%s)" % (REALM, master_key().hex()) \
        in res.stdout


def test_administration_principals(srealm):
    srealm.create()
    expect = dict(zip(admin_names(), [(DISALLOW_TGT_BASED, 10800), (DISALLOW_TGT_BASED, 10800),
                                      (DISALLOW_TGT_BASED | PWCHANGE_SERVICE, 300)]))
    digests = set()
    for name, (attrs, life) in expect.items():
        e = srealm.entry(name)
        assert e is not None, name
        assert e["attributes"] == attrs, name
        assert e["max_life"] == life, name
        assert e["keys"] and all(k["digest"] for k in e["keys"]), name
        digests |= {k["digest"] for k in e["keys"]}
    # Random keys: no two principals share one.
    assert len(digests) == sum(len(srealm.entry(n)["keys"]) for n in expect)


def test_create_honours_realm_defaults(srealm):
    srealm.write_config(realm_extra="        max_life = 2h\n"
                                    "        max_renewable_life = 3d\n"
                                    "        supported_enctypes = aes128-cts:normal rc4-hmac:normal\n"
                                    "        master_key_type = aes128-cts\n",
                        libdefaults_extra="    permitted_enctypes = DEFAULT rc4\n")
    srealm.create()
    assert stash_entries(srealm.stash) == [("K/M@" + REALM, 1, AES128, master_key(enctype=AES128))]
    tgt = srealm.entry("krbtgt/" + REALM)
    assert tgt["max_life"] == 7200 and tgt["max_rlife"] == 3 * 86400
    assert sorted(k["enctype"] for k in tgt["keys"]) == [AES128, RC4]


def test_create_through_the_terminal(srealm):
    child = srealm.spawn("storetool", "create", "-s")
    child.expect("You will be prompted for the database Master Password.")
    child.expect("It is important that you NOT FORGET this password.")
    child.expect("Enter KDC database master key: ")
    child.sendline("typed-Secret")
    child.expect("Re-enter KDC database master key to verify: ")
    child.sendline("typed-Secret")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, child.before
    assert stash_entries(srealm.stash) == [("K/M@" + REALM, 1, AES256,
                                            master_key("typed-Secret"))]
    assert "krbtgt/%s@%s" % (REALM, REALM) in srealm.names()


def test_create_with_mismatched_passwords_makes_nothing(srealm):
    child = srealm.spawn("storetool", "create", "-s")
    child.expect("Enter KDC database master key: ")
    child.sendline("one")
    child.expect("Re-enter KDC database master key to verify: ")
    child.sendline("two")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert "while reading master key from keyboard" in child.before
    assert srealm.db_files() == [] and not os.path.exists(srealm.stash)


def test_password_option_is_scrubbed_from_the_process_list(srealm):
    srealm.create()
    # "destroy" waits for its confirmation: long enough to look at the command line.
    proc = subprocess.Popen([program("storetool"), "-P", MASTER_PASSWORD, "destroy"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=srealm.env, cwd=srealm.dir)
    try:
        deadline = time.monotonic() + 30
        seen = b""
        while time.monotonic() < deadline:
            seen += os.read(proc.stdout.fileno(), 4096)
            if b"(type 'yes' to confirm)? " in seen:
                break
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            cmdline = f.read()
        assert b"destroy" in cmdline and b"-P" in cmdline
        assert MASTER_PASSWORD.encode() not in cmdline
    finally:
        proc.communicate(b"no\n", timeout=30)
    assert proc.returncode == 1
    assert os.path.exists(srealm.database + ".mdb")


def test_create_over_an_existing_database_changes_nothing(srealm):
    srealm.create()
    before = srealm.entry("krbtgt/" + REALM)
    res = srealm.storetool("create", "-s", "-P", "another")
    assert res.returncode == 1
    assert "while creating database '%s'" % srealm.database in res.stderr
    assert srealm.entry("krbtgt/" + REALM) == before
    assert stash_entries(srealm.stash)[0][3] == master_key()


def test_create_without_s_leaves_no_stash(srealm):
    res = srealm.storetool("create", "-P", MASTER_PASSWORD)
    assert res.returncode == 0, res.stderr
    assert not os.path.exists(srealm.stash)
    # The administration principals were made while the stash existed.
    assert set(admin_names()) <= srealm.names()


def test_unwritable_stash_is_a_warning_and_the_admin_step_fails(srealm):
    res = srealm.storetool("-sf", os.path.join(srealm.dir, "no-such-dir", "stash"),
                           "create", "-s", "-P", MASTER_PASSWORD)
    # the stash warning is not counted; the administration principals need the stash
    assert res.returncode == 1
    assert "while storing key" in res.stderr
    assert "Warning: couldn't stash master key.\n" in res.stdout
    assert "while initializing the Kerberos admin interface" in res.stderr
    assert os.path.exists(srealm.database + ".mdb")


def test_failed_create_leaves_nothing_behind(srealm):
    # The update log cannot be made: the new database is removed again.
    log = os.path.join(srealm.dir, "no-such-dir", "ulog")
    srealm.write_config(realm_extra="        iprop_enable = true\n"
                                    "        iprop_logfile = %s\n" % log)
    res = srealm.storetool("create", "-s", "-P", MASTER_PASSWORD)
    assert res.returncode == 1
    assert "create: " in res.stderr and "while creating update log" in res.stderr
    assert srealm.db_files() == []
    assert not os.path.exists(srealm.stash)
    # and a second attempt with a usable log succeeds
    srealm.write_config(realm_extra="        iprop_enable = true\n")
    srealm.create()


def test_create_resets_the_update_log_header(srealm):
    srealm.write_config(realm_extra="        iprop_enable = true\n")
    srealm.create()
    with open(srealm.database + ".ulog", "rb") as f:
        hdr = f.read(40)
    magic, version, pad, count, fs, fu, ls, lu, first, last, state, block = struct.unpack(
        "=IHHIIIIIIIHH", hdr)
    assert (magic, version, pad, state, block) == (0x06662323, 1, 0, 1, 2048)
    # the creation itself is not logged
    assert (count, fs, fu, ls, lu, first, last) == (0, 0, 0, 0, 0, 0, 0)


def test_update_log_is_mapped_even_without_a_master_key(srealm):
    srealm.write_config(realm_extra="        iprop_enable = true\n")
    srealm.storetool("create", "-P", MASTER_PASSWORD, check=True)
    log = srealm.database + ".ulog"
    os.unlink(log)
    # No stash: the command runs after the warning, with the log mapped (made anew) first.
    res = srealm.storetool("ark", "krbtgt/" + REALM, input="")
    assert "Warning: proceeding without master key" in res.stderr
    assert os.path.exists(log)


def test_unmappable_update_log_stops_the_command(srealm):
    srealm.create()
    srealm.write_config(realm_extra="        iprop_enable = true\n"
                                    "        iprop_logfile = %s\n"
                                    % os.path.join(srealm.dir, "no-such-dir", "ulog"))
    before = srealm.entry("krbtgt/" + REALM)
    res = srealm.storetool("ark", "krbtgt/" + REALM)
    assert res.returncode == 1
    assert res.stderr == "storetool: Could not map log\n"
    assert srealm.entry("krbtgt/" + REALM) == before


# ---- stash ------------------------------------------------------------------------------------

def test_stash_to_another_file(srealm):
    srealm.create()
    other = os.path.join(srealm.dir, "other-stash")
    res = srealm.storetool("stash", "-f", other)
    assert res.returncode == 0, res.stderr
    assert res.stdout == "Using existing stashed keys to update stash file.\n"
    assert stash_entries(other) == stash_entries(srealm.stash)
    assert os.stat(other).st_mode & 0o777 == 0o600


def test_stash_after_missing_stash_prompts_and_resets_the_count(srealm):
    srealm.storetool("create", "-P", MASTER_PASSWORD, check=True)
    assert not os.path.exists(srealm.stash)
    child = srealm.spawn("storetool", "stash")
    child.expect("while reading master key")
    child.expect("Warning: proceeding without master key")
    child.expect("Enter KDC database master key: ")
    child.sendline(MASTER_PASSWORD)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert stash_entries(srealm.stash) == [("K/M@" + REALM, 1, AES256, master_key())]


def test_stash_with_a_wrong_typed_password_fails(srealm):
    srealm.storetool("create", "-P", MASTER_PASSWORD, check=True)
    child = srealm.spawn("storetool", "stash")
    child.expect("Enter KDC database master key: ")
    child.sendline("wrong")
    child.expect(pexpect.EOF)
    child.close()
    # the frame's warning and the failed master key list
    assert child.exitstatus == 2
    assert "while getting master key list" in child.before
    assert not os.path.exists(srealm.stash)


def test_stash_from_the_password_option(srealm):
    srealm.storetool("create", "-P", MASTER_PASSWORD, check=True)
    res = srealm.storetool("-P", MASTER_PASSWORD, "stash")
    assert res.returncode == 0, res.stderr
    assert stash_entries(srealm.stash) == [("K/M@" + REALM, 1, AES256, master_key())]


# ---- ark --------------------------------------------------------------------------------------

def test_ark_gives_new_random_keys_of_the_requested_types(srealm):
    srealm.write_config(libdefaults_extra="    permitted_enctypes = DEFAULT rc4\n")
    srealm.create()
    name = "krbtgt/%s@%s" % (REALM, REALM)
    before = srealm.entry(name)
    res = srealm.storetool("ark", "-e", "aes128-cts:normal,rc4-hmac:normal", name)
    assert res.returncode == 0, res.stderr
    assert res.stdout == "%s changed\n" % name
    after = srealm.entry(name)
    new = [k for k in after["keys"] if k["kvno"] == 2]
    assert sorted(k["enctype"] for k in new) == [AES128, RC4]
    old_digests = {k["digest"] for k in before["keys"]}
    assert all(k["digest"] and k["digest"] not in old_digests for k in new)
    assert after["last_pwd_change"] > 0


@needs_kdc_helper
def test_ark_without_a_list_uses_the_configured_one_and_clears_pwchange(srealm):
    srealm.create()
    srealm.run("kdc_test_realm", "add", "svc/x", "-attr", str(REQUIRES_PWCHANGE | 0x1))
    res = srealm.storetool("ark", "svc/x")
    assert res.returncode == 0, res.stderr
    e = srealm.entry("svc/x")
    assert e["attributes"] == 0x1
    assert sorted(k["enctype"] for k in e["keys"] if k["kvno"] == 2) == [AES128, AES256]


@pytest.mark.parametrize("args, text", [
    (["-e", "no-such-enctype:normal", "krbtgt/" + REALM], "while parsing keysalts no-such-enctype:normal"),
    (["nobody"], "while fetching principal nobody"),
    ([], "Usage: storetool"),
    (["-e"], "Usage: storetool"),
    (["-e", "aes128-cts"], "Usage: storetool"),
])
def test_ark_failures_count_one(srealm, args, text):
    srealm.create()
    res = srealm.storetool("ark", *args)
    assert res.returncode == 1
    assert text in res.stderr


@pytest.mark.parametrize("name", ["K/M", "K/M@" + REALM])
def test_ark_refuses_the_master_key_principal(srealm, name):
    srealm.create()
    before = srealm.entry("K/M@" + REALM)
    res = srealm.storetool("ark", name)
    assert res.returncode == 1 and res.stdout == ""
    assert "is the master key principal; change the master key with add_mkey" in res.stderr
    assert srealm.entry("K/M@" + REALM)["keys"] == before["keys"]
    # The realm still opens with its master key.
    res = srealm.storetool("ark", "krbtgt/" + REALM)
    assert res.returncode == 0, res.stderr


def test_missing_stash_warns_and_the_command_still_runs(srealm):
    srealm.storetool("create", "-P", MASTER_PASSWORD, check=True)
    res = srealm.storetool("ark", "krbtgt/" + REALM, input="")
    # the warning counts one, the command's own failure (no master key) another
    assert res.returncode == 2
    assert "while reading master key" in res.stderr
    assert "storetool: Warning: proceeding without master key\n" in res.stderr
    assert "while finding mkey" in res.stderr


# ---- destroy ----------------------------------------------------------------------------------

@pytest.mark.parametrize("answer", ["y\n", "YES\n", "\n", "yesplease\n", ""])
def test_destroy_refused_without_exact_yes(srealm, answer):
    srealm.create()
    res = srealm.storetool("destroy", input=answer)
    assert res.returncode == 1
    assert res.stdout.startswith("Deleting KDC database stored in '%s', are you sure?\n"
                                 "(type 'yes' to confirm)? " % srealm.database)
    assert os.path.exists(srealm.database + ".mdb")
    assert "krbtgt/%s@%s" % (REALM, REALM) in srealm.names()


def test_destroy_confirmed(srealm):
    srealm.create()
    res = srealm.storetool("destroy", input="yes\n")
    assert res.returncode == 0, res.stderr
    assert "OK, deleting database '%s'...\n" % srealm.database in res.stdout
    assert res.stdout.endswith("** Database '%s' destroyed.\n" % srealm.database)
    assert srealm.db_files() == []


def test_destroy_forced_removes_the_update_log_too(srealm):
    srealm.write_config(realm_extra="        iprop_enable = true\n")
    srealm.create()
    assert os.path.exists(srealm.database + ".ulog")
    res = srealm.storetool("destroy", "-f")
    assert res.returncode == 0, res.stderr
    assert res.stdout == "** Database '%s' destroyed.\n" % srealm.database
    assert srealm.db_files() == []


def test_destroy_without_a_database(srealm):
    res = srealm.storetool("destroy", "-f")
    assert res.returncode == 1
    assert "while initializing database" in res.stderr
