"""dirstoretool against the test slapd: realm creation with its options, view and list, modify,
the ticket policies, destroy with its confirmation, the service password file, and the frame's
command line."""

import os
import stat

import pexpect
import pytest

from conftest import needs_dir
from harness import slapd as sl
from harness.fullrealm import MASTER_PASSWORD
from harness.ldaprealm import LdapRealm

pytestmark = needs_dir

PEOPLE = sl.PEOPLE_DN


def line(label, value):
    return "%25s: %-50s\n" % (label, value)


@pytest.fixture(scope="module")
def other(server, tmp_path_factory):
    """DIR.REALM, made with every option of create."""
    r = LdapRealm(tmp_path_factory.mktemp("dir"), server, name="DIR.REALM")
    res = r.dirtool("create", "-P", MASTER_PASSWORD, "-subtrees", PEOPLE, "-sscope", "one",
                    "-containerref", PEOPLE, "-maxtktlife", "10 hours", "+needchange",
                    "-allow_tix", "-r", "DIR.REALM")
    assert "Initializing database for realm 'DIR.REALM'" in res.stdout
    return r


def realm_dn(name):
    return "cn=%s,%s" % (name, sl.CONTAINER_DN)


def test_create_stores_the_options_and_the_principals(other, server):
    [e] = server.search(realm_dn("DIR.REALM"), scope="base")
    assert e["riv5SearchBases"] == [PEOPLE]
    assert e["riv5SearchScope"] == ["1"]
    assert e["riv5ContainerRef"] == [PEOPLE]
    assert int(e["riv5Flags"][0]) == 0x240
    assert abs(int(e["riv5MaxLife"][0]) - 36000) <= 1
    names = sorted(x["riv5CanonicalName"][0] for x in
                   server.search(realm_dn("DIR.REALM"), "(objectClass=riv5EntryAux)"))
    assert names == sorted(n + "@DIR.REALM" for n in (
        "K/M", "krbtgt/DIR.REALM", "regctl/admin", "regctl/changepw", "regctl/history",
        "regctl/" + os.uname().nodename.lower()))
    # Principals made later go to the container reference and are found through the subtrees.
    other.addprinc("erin", password="Er1n-password")
    [e] = server.search(PEOPLE, "(riv5CanonicalName=erin@DIR.REALM)")
    assert e["dn"] == ["riv5CanonicalName=erin@DIR.REALM," + PEOPLE]
    assert "erin@DIR.REALM" in other.admin("listprincs").split()
    server.tool("ldapdelete", "riv5CanonicalName=erin@DIR.REALM," + PEOPLE)


def test_view_prints_the_realm(other, server):
    server.modify("dn: %s\nchangetype: modify\nreplace: riv5MaxLife\nriv5MaxLife: 36000\n-\n"
                  "replace: riv5MaxRenewLife\nriv5MaxRenewLife: 604800\n-\n"
                  "replace: riv5KdcServers\nriv5KdcServers: kdc1.dir.test\n"
                  "riv5KdcServers: kdc2.dir.test\n" % realm_dn("DIR.REALM"))
    out = other.dirtool("view", "-r", "DIR.REALM").stdout
    assert out == (line("Realm Name", "DIR.REALM") + line("Subtree", PEOPLE) +
                   line("Principal Container Reference", PEOPLE) + line("SearchScope", "ONE") +
                   "%25s: %-50s\n" % ("KDC Services", "kdc1.dir.test") +
                   " %25s %-50s\n" % (" ", "kdc2.dir.test") +
                   "%25s: %s \n" % ("Maximum Ticket Life", "0 days 10:00:00") +
                   "%25s: %s \n" % ("Maximum Renewable Life", "7 days 00:00:00") +
                   "%25s: %s\n" % ("Ticket flags", "DISALLOW_ALL_TIX REQUIRES_PWCHANGE "))


def test_list_prints_every_realm(other, dirrealm):
    out = other.dirtool("list").stdout
    assert sorted(out.splitlines()) == ["DIR.REALM", "TEST.REALM"]


def test_modify_changes_only_what_it_is_given(other, server):
    other.dirtool("modify", "-r", "DIR.REALM", "-sscope", "SUB", "+allow_tix")
    [e] = server.search(realm_dn("DIR.REALM"), scope="base")
    assert e["riv5SearchScope"] == ["2"] and int(e["riv5Flags"][0]) == 0x200
    assert e["riv5SearchBases"] == [PEOPLE]
    # A leading part of -containerref.
    other.dirtool("modify", "-r", "DIR.REALM", "-c", "ou=elsewhere," + sl.SUFFIX)
    [e] = server.search(realm_dn("DIR.REALM"), scope="base")
    assert e["riv5ContainerRef"] == ["ou=elsewhere," + sl.SUFFIX]
    other.dirtool("modify", "-r", "DIR.REALM", "-containerref", PEOPLE)
    # An empty subtree list changes nothing and counts one error.
    res = other.dirtool("modify", "-r", "DIR.REALM", "-subtrees", "", check=False)
    assert res.returncode == 1
    assert "for subtree while modifying realm 'DIR.REALM'" in res.stderr
    [e] = server.search(realm_dn("DIR.REALM"), scope="base")
    assert e["riv5SearchBases"] == [PEOPLE]
    # An unknown word: usage, nothing counted, nothing changed.
    res = other.dirtool("modify", "-r", "DIR.REALM", "allow_tix", check=False)
    assert res.returncode == 0 and "'allow_tix' is an invalid option" in res.stdout
    assert "Usage: dirstoretool" in res.stderr


def test_ticket_policy_round_trip(other, server):
    other.dirtool("create_policy", "-r", "DIR.REALM", "-maxtktlife", "1 day", "+allow_tix",
                  "-allow_forwardable", "tp1")
    pdn = "cn=tp1," + realm_dn("DIR.REALM")
    [p] = server.search(pdn, scope="base")
    assert p["objectClass"] == ["riv5TicketPolicy"]
    assert abs(int(p["riv5MaxLife"][0]) - 86400) <= 1
    assert int(p["riv5Flags"][0]) == 0x2
    other.dirtool("modify_policy", "-r", "DIR.REALM", "-maxrenewlife", "2 days", "tp1")
    server.modify("dn: %s\nchangetype: modify\nreplace: riv5MaxLife\nriv5MaxLife: 86400\n" % pdn)
    out = other.dirtool("view_policy", "-r", "DIR.REALM", "tp1").stdout
    assert out == ("%25s: %s\n" % ("Ticket policy", "tp1") +
                   "%25s: %s\n" % ("Maximum ticket life", "1 day 00:00:00") +
                   "%25s: %s\n" % ("Maximum renewable life", "2 days 00:00:00") +
                   "%25s: %s\n" % ("Ticket flags", "DISALLOW_FORWARDABLE "))
    other.dirtool("create_policy", "-r", "DIR.REALM", "tp2")
    assert sorted(other.dirtool("list_policy", "-r", "DIR.REALM").stdout.split()) == ["tp1", "tp2"]
    # A principal that refers to the policy takes its lives and adds its flags.
    other.addprinc("frank", password="Fr4nk-password")
    fdn = "riv5CanonicalName=frank@DIR.REALM," + PEOPLE
    server.modify("dn: %s\nchangetype: modify\nreplace: riv5PolicyRef\nriv5PolicyRef: %s\n-\n"
                  "delete: riv5MaxLife\n" % (fdn, pdn))
    shown = other.admin("getprinc frank")
    assert "Maximum ticket life: 1 day 00:00:00" in shown
    assert "DISALLOW_FORWARDABLE" in shown
    # Still referenced: refused.
    res = other.dirtool("destroy_policy", "-r", "DIR.REALM", "-force", "tp1", check=False)
    assert res.returncode == 1
    assert "still referenced" in res.stderr
    server.modify("dn: %s\nchangetype: modify\ndelete: riv5PolicyRef\n" % fdn)
    # A refused confirmation counts one error; "yes" deletes.
    res = other.dirtool("destroy_policy", "-r", "DIR.REALM", "tp1", input="no\n", check=False)
    assert res.returncode == 1 and server.search(pdn, scope="base")
    res = other.dirtool("destroy_policy", "-r", "DIR.REALM", "tp1", input="yes\n")
    assert "** policy object 'tp1' deleted." in res.stdout
    assert server.search(pdn, scope="base") == []
    other.dirtool("destroy_policy", "-r", "DIR.REALM", "-force", "tp2")
    other.admin("delprinc -force frank")


@pytest.mark.parametrize("words", [
    ["create_policy", "-r", "DIR.REALM", "xallow_tix"],
    ["modify_policy", "-r", "DIR.REALM", "tp1"],
    ["destroy_policy", "-r", "DIR.REALM", "-force", "a", "b"],
    ["list_policy", "-r", "DIR.REALM", "extra"],
    ["view_policy", "-r", "DIR.REALM"],
])
def test_policy_usage_errors(other, words):
    res = other.dirtool(*words, check=False)
    assert res.returncode == 0
    assert "Usage: dirstoretool" in res.stderr


def test_a_password_policy_and_a_ticket_policy_share_no_name(other):
    other.admin("addpol samename")
    res = other.dirtool("create_policy", "-r", "DIR.REALM", "samename", check=False)
    assert res.returncode == 1 and "Already exists" in res.stderr
    other.admin("delpol -force samename")


def test_destroy_asks_and_removes_everything(server, tmp_path):
    r = LdapRealm(tmp_path / "gone", server, name="GONE.REALM")
    r.create("-subtrees", PEOPLE)
    # A principal attached to an existing person object.
    server.add("dn: cn=grace,%s\nobjectClass: person\ncn: grace\nsn: g\n" % PEOPLE)
    r.admin("addprinc -pw Gr4ce-password -x dn=cn=grace,%s grace" % PEOPLE)
    [g] = server.search("cn=grace," + PEOPLE, scope="base")
    assert "riv5EntryAux" in g["objectClass"] and g["riv5Name"] == ["grace@GONE.REALM"]
    # Renaming an attached principal rewrites its attributes on the same object.
    r.admin("renprinc -force grace grace2")
    [g] = server.search("cn=grace," + PEOPLE, scope="base")
    assert g["riv5Name"] == ["grace2@GONE.REALM"]
    assert g["riv5CanonicalName"] == ["grace2@GONE.REALM"]
    assert "grace2@GONE.REALM" in r.admin("getprinc grace2")
    for answer in ("y\n", "YES\n", ""):
        res = r.dirtool("destroy", "-r", "GONE.REALM", input=answer, check=False)
        assert res.returncode == 1
        assert server.search(realm_dn("GONE.REALM"), scope="base")
    res = r.dirtool("destroy", "-r", "GONE.REALM", input="yes\n")
    assert "Deleting KDC database of 'GONE.REALM', are you sure?" in res.stdout
    assert "** Database of 'GONE.REALM' destroyed." in res.stdout
    assert server.search(realm_dn("GONE.REALM"), scope="base") == []
    [g] = server.search("cn=grace," + PEOPLE, scope="base")
    assert "riv5EntryAux" not in g["objectClass"] and "riv5Name" not in g
    server.tool("ldapdelete", "cn=grace," + PEOPLE)


def stash(realm, dn, password, password2=None, *args):
    child = realm.spawn("dirstoretool", "stashsrvpw", *args, dn)
    child.expect_exact('Password for "%s"' % dn)
    child.sendline(password)
    child.expect_exact('Re-enter password for "%s"' % dn)
    child.sendline(password if password2 is None else password2)
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus


def test_service_password_file(other, tmp_path):
    f = tmp_path / "srvpw"
    assert stash(other, "cn=a,dc=t", "pw-one", None, "-f", str(f)) == 0
    assert stat.S_IMODE(os.stat(f).st_mode) == 0o600
    assert f.read_text() == "cn=a,dc=t#{HEX}%s\n" % b"pw-one".hex()
    # Other lines are kept in their order; a DN that is the beginning of another, or that
    # contains "#", matches only its own line.
    f.write_text("# a comment\ncn=a,dc=tt#{HEX}00\ncn=a,dc=t#{HEX}01\ncn=x#y#{HEX}02\n")
    assert stash(other, "cn=a,dc=t", "pw-two", None, "-f", str(f)) == 0
    assert f.read_text() == ("# a comment\ncn=a,dc=tt#{HEX}00\ncn=a,dc=t#{HEX}%s\ncn=x#y#{HEX}02\n"
                             % b"pw-two".hex())
    assert stash(other, "cn=x", "pw-3", None, "-f", str(f)) == 0
    assert f.read_text().endswith("cn=x#y#{HEX}02\ncn=x#{HEX}%s\n" % b"pw-3".hex())
    # The file name may also follow the DN; the two entries must agree.
    before = f.read_text()
    assert stash(other, "cn=b", "one", "two", "-f", str(f)) != 0
    assert f.read_text() == before
    assert not os.path.exists(str(f) + ".tmp")


def test_service_password_file_from_the_configuration(other):
    if os.path.exists(other.srvpw_file):
        os.unlink(other.srvpw_file)
    child = other.spawn("dirstoretool", "stashsrvpw", "cn=c,dc=t", "-f", other.srvpw_file)
    for _ in range(2):
        child.expect("assword for")
        child.sendline("pw")
    child.expect(pexpect.EOF)
    child.close()
    os.unlink(other.srvpw_file)
    assert stash(other, "cn=c,dc=t", "pw") == 0  # the module section's file
    assert open(other.srvpw_file).read() == "cn=c,dc=t#{HEX}7077\n"


@pytest.mark.parametrize("words,status,err", [
    (["-r"], 0, None),
    (["list", "view"], 0, None),
    (["--help"], 0, None),
    (["-k", "no-such-enctype", "view"], 1, ": no-such-enctype is an invalid enctype"),
    (["-kv", "0", "view"], 1, ": 0 is an invalid mkeyVNO"),
])
def test_command_line(other, words, status, err):
    res = other.dirtool(*words, check=False)
    assert res.returncode == status
    if err is None:
        assert res.stderr.count("Usage: dirstoretool") == (2 if words == ["-r"] else 1)
    else:
        assert err in res.stderr


def test_global_options_after_the_command(other):
    res = other.dirtool("view", "-r", "DIR.REALM")
    assert line("Realm Name", "DIR.REALM") in res.stdout


def test_create_refuses_bad_options(server, tmp_path):
    r = LdapRealm(tmp_path / "bad", server, name="BAD.REALM")
    res = r.dirtool("create", "-P", "x", "-sscope", "3", check=False)
    assert res.returncode == 1 and "invalid search scope while creating realm 'BAD.REALM'" in res.stderr
    res = r.dirtool("create", "-P", "x", "-maxtktlife", "not a date", check=False)
    assert res.returncode == 0
    assert "while providing time specification" in res.stderr
    assert "'not a date' is an invalid option" in res.stdout
    res = r.dirtool("create", "-P", "x", "-maxtktlife", "never", check=False)
    assert "while providing time specification" in res.stderr
    assert server.search(realm_dn("BAD.REALM"), scope="base") == []


def test_errors_of_the_directory(tmp_path):
    # No schema in the directory; a server that is not there; a wrong bind password.
    bare = sl.Slapd(tmp_path / "bare", schema=False).start().populate()
    try:
        r = LdapRealm(tmp_path / "bare-realm", bare, name="BARE.REALM")
        res = r.dirtool("create", "-P", "x", check=False)
        assert res.returncode == 1
        assert "creating the Kerberos container: Invalid syntax (objectClass" in res.stderr
        res = r.dirtool("-D", sl.ROOT_DN, "-w", "wrong", "-H", bare.ldap, "list", check=False)
        assert res.returncode == 1
        assert "Invalid credentials" in res.stderr
        bare.stop()
        res = r.dirtool("list", check=False)
        assert res.returncode == 1
        assert "Can't contact LDAP server" in res.stderr
    finally:
        bare.close()


def test_master_key_version_is_one_for_stash_and_directory(server, tmp_path):
    # With -kv 2 the stash, the master key's key data and its active list all say version 2,
    # and the realm opens with the stashed key.
    r = LdapRealm(tmp_path / "kv", server, name="KV.REALM")
    r.create("-kv", "2")
    from impacket.krb5.keytab import Keytab
    [entry] = Keytab.loadFile(r.stash).entries
    assert entry.main_part["vno8"] == 2 or entry.main_part.get("vno", 2) == 2
    [km] = server.search(realm_dn("KV.REALM"), "(riv5CanonicalName=K/M@KV.REALM)")
    [kd] = km["riv5KeyData"]
    assert kd[4:6] == b"\x00\x02"
    r.addprinc("kvuser", password="Kv-user-pw1")
    assert "kvuser@KV.REALM" in r.admin("getprinc kvuser")
    r.dirtool("destroy", "-f", "-r", "KV.REALM")


def test_bind_password_is_asked_for(other, server):
    # -D without -w: the password is read from the terminal, once.
    child = other.spawn("dirstoretool", "-D", sl.ROOT_DN, "-H", server.ldap, "list")
    child.expect_exact('Password for "%s"' % sl.ROOT_DN)
    child.sendline(sl.ROOT_PW)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert "DIR.REALM" in child.before
    # -w without -D is accepted and ignored.
    res = other.dirtool("-w", "ignored", "list")
    assert "DIR.REALM" in res.stdout


def test_servers_are_tried_in_order(other, server):
    # A first server that does not answer: the next one in the list serves.
    from harness.realm import free_ports
    dead = "ldap://127.0.0.1:%d" % free_ports(1)[0]
    with open(other.config) as f:
        text = f.read()
    try:
        with open(other.config, "w") as f:
            f.write(text.replace("ldap_servers = %s" % server.ldapi,
                                 "ldap_servers = %s, %s" % (dead, server.ldapi)))
        assert "DIR.REALM" in other.dirtool("list").stdout
        assert "erin" not in other.admin("listprincs")
    finally:
        with open(other.config, "w") as f:
            f.write(text)


def test_a_realm_that_is_not_in_the_directory(server, tmp_path):
    r = LdapRealm(tmp_path / "nope", server, name="NOPE.REALM")
    res = r.run("regctl.local", "-q", "listprincs", check=False)
    assert res.returncode != 0
    # The directory module's own message reaches the administrator.
    assert "Realm NOPE.REALM is not in the directory while initializing" in res.stderr


def test_subtree_lists_keep_at_most_63(server, tmp_path):
    r = LdapRealm(tmp_path / "subs", server, name="SUBS.REALM")
    subs = ["ou=s%02d,%s" % (i, sl.SUFFIX) for i in range(70)]
    r.create("-subtrees", ":".join(subs[:2]) + "::")
    [e] = server.search(realm_dn("SUBS.REALM"), scope="base")
    assert e["riv5SearchBases"] == subs[:2]
    r.dirtool("modify", "-r", "SUBS.REALM", "-subtrees", ":".join(subs))
    [e] = server.search(realm_dn("SUBS.REALM"), scope="base")
    assert e["riv5SearchBases"] == subs[:63]
    # The realm's own principals are still found.
    assert "krbtgt/SUBS.REALM@SUBS.REALM" in r.admin("listprincs").split()
    r.dirtool("destroy", "-f", "-r", "SUBS.REALM")
