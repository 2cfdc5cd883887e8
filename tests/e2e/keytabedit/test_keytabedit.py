"""keytabedit driven through a pseudo-terminal: the key list, keytab files, and keys checked
against independent implementations (impacket, the JDK)."""

import os
import re
import shutil
import struct
import subprocess

import pexpect
import pytest

from harness.realm import have_programs, program as realm_program

pytestmark = pytest.mark.skipif(not have_programs("keytabedit"), reason="keytabedit not built")

PROMPT = "keytabedit:  "
REALM = "TEST.REALM"

# Enctypes addent -password is exercised with, by the names the library knows.
ENCTYPES = {
    "aes256-cts-hmac-sha1-96": 18,
    "aes128-cts-hmac-sha1-96": 17,
    "aes128-cts-hmac-sha256-128": 19,
    "aes256-cts-hmac-sha384-192": 20,
    "camellia128-cts-cmac": 25,
    "camellia256-cts-cmac": 26,
    "des3-cbc-sha1": 16,
    "arcfour-hmac": 23,
}


def impacket_keys(path):
    """{(principal name without realm, enctype): key bytes} of a keytab, as impacket reads it."""
    from impacket.krb5.keytab import Keytab
    keys = {}
    for entry in Keytab.loadFile(str(path)).entries:
        part = entry.main_part
        name = "/".join(c["data"].decode() for c in part["principal"].components)
        keys[(name, part["keyblock"]["keytype"])] = part["keyblock"]["keyvalue"]["data"]
    return keys


class Editor:
    def __init__(self, realm):
        # Plain terminal output: no bracketed-paste sequences around each line.
        inputrc = os.path.join(realm.dir, "inputrc")
        with open(inputrc, "w") as f:
            f.write("set enable-bracketed-paste off\n")
        env = dict(realm.env, TERM="xterm", INPUTRC=inputrc)
        self.child = pexpect.spawn(realm_program("keytabedit"), [], env=env, cwd=realm.dir,
                                   timeout=30, encoding="utf-8")
        self.child.expect_exact(PROMPT)

    def run(self, line):
        """Runs one request; returns what it printed before the next prompt."""
        self.child.sendline(line)
        self.child.expect_exact(PROMPT)
        out = self.child.before
        # Drop the echoed command line.
        return out.split("\n", 1)[1] if "\n" in out else ""

    def add_password(self, princ, kvno, enctype, password):
        self.child.sendline("addent -password -p %s -k %d -e %s" % (princ, kvno, enctype))
        self.child.expect("Password for %s: " % re.escape(princ))
        self.child.sendline(password)
        self.child.expect_exact(PROMPT)
        return self.child.before

    def add_key(self, princ, kvno, enctype, hexkey):
        self.child.sendline("addent -key -p %s -k %d -e %s" % (princ, kvno, enctype))
        self.child.expect(r"Key for %s \(hex\): " % re.escape(princ))
        self.child.sendline(hexkey)
        self.child.expect_exact(PROMPT)
        return self.child.before

    def listing(self, *flags):
        out = self.run("list " + " ".join(flags))
        return [l.rstrip("\r") for l in out.splitlines() if l.strip()]

    def quit(self):
        self.child.sendline("quit")
        self.child.expect(pexpect.EOF)
        self.child.wait()
        return self.child.exitstatus


def entries(listing):
    """(slot, kvno, principal, enctype name or None, key hex or None) of each listed entry."""
    out = []
    for line in listing[2:]:
        m = re.match(r"\s*(\d+)\s+(\d+)\s+(\S+)(?: \((\S+)\) )?(?: \(0x([0-9a-f]*)\))?$",
                     line)
        assert m, line
        out.append((int(m.group(1)), int(m.group(2)), m.group(3), m.group(4), m.group(5)))
    return out


def test_add_list_write_read_round_trip(realm):
    ed = Editor(realm)
    princ = "host/server.example@" + REALM
    for i, name in enumerate(ENCTYPES, start=1):
        ed.add_password(princ, i, name, "pass-%d" % i)
    ed.add_key("raw@" + REALM, 7, "aes128-cts-hmac-sha1-96", "00112233445566778899aabbccddeeff")
    before = entries(ed.listing("-k", "-e"))
    assert len(before) == len(ENCTYPES) + 1
    assert before[-1][2:] == ("raw@" + REALM, "aes128-cts-hmac-sha1-96", "00112233445566778899aabbccddeeff")
    timed = ed.listing("-t")
    assert timed[0] == "slot KVNO Timestamp         Principal"

    path = os.path.join(realm.dir, "out.keytab")
    assert ed.run("wkt " + path) == ""
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert ed.run("clear") == ""
    assert ed.listing() == ["slot KVNO Principal",
                            "---- ---- ---------------------------------------------------------------------"]
    assert ed.run("rkt " + path) == ""
    after = entries(ed.listing("-k", "-e"))
    assert after == before
    assert ed.quit() == 0


def test_keys_match_independent_implementations(realm, tmp_path):
    from impacket.krb5 import crypto

    ed = Editor(realm)
    cases = [
        ("alice@" + REALM, "aes256-cts-hmac-sha1-96", "correct horse"),
        ("alice@" + REALM, "aes128-cts-hmac-sha1-96", "pässwörd ünïcode"),
        ("svc/host.example@" + REALM, "arcfour-hmac", "rc4 secret"),
        ("svc/host.example@" + REALM, "des3-cbc-sha1", "triple des"),
        ("bob@" + REALM, "aes128-cts-hmac-sha256-128", "sha2 one"),
        ("bob@" + REALM, "aes256-cts-hmac-sha384-192", "sha2 two"),
    ]
    for kvno, (princ, enctype, password) in enumerate(cases, start=1):
        ed.add_password(princ, kvno, enctype, password)
    path = str(tmp_path / "peers.keytab")
    assert ed.run("wkt " + path) == ""
    assert ed.quit() == 0

    # impacket reads our keytab file; its own string-to-key gives the same keys.
    ours = impacket_keys(path)
    for princ, enctype, password in cases:
        name, realm_name = princ.split("@")
        etype = ENCTYPES[enctype]
        salt = realm_name + "".join(name.split("/"))
        if etype in crypto._enctype_table:
            # impacket encodes text passwords as Latin-1 except for RC4: hand it UTF-8 bytes.
            pw = password if etype == 23 else password.encode("utf-8")
            want = crypto._enctype_table[etype].string_to_key(pw, salt.encode(), None).contents
            assert ours[(name, etype)] == want, enctype

    # The JDK's KerberosKey, for the AES enctypes it knows.
    javac = shutil.which("javac")
    if javac is None:
        pytest.skip("no JDK")
    src = tmp_path / "S2K.java"
    src.write_text(
        "import javax.security.auth.kerberos.*;\n"
        "public class S2K { public static void main(String[] a) {\n"
        "  KerberosKey k = new KerberosKey(new KerberosPrincipal(a[0]), a[1].toCharArray(), a[2]);\n"
        "  StringBuilder sb = new StringBuilder();\n"
        "  for (byte b : k.getEncoded()) sb.append(String.format(\"%02x\", b));\n"
        "  System.out.println(sb); } }\n", encoding="utf-8")
    subprocess.run([javac, "-d", str(tmp_path), str(src)], check=True)
    conf = tmp_path / "jdk-login.conf"
    conf.write_text("[libdefaults]\n default_realm = %s\n" % REALM)
    for princ, enctype, password in cases:
        if not enctype.startswith("aes"):
            continue
        name = princ.split("@")[0]
        got = subprocess.run(
            ["java", "-Djava.security.krb5.conf=" + str(conf), "-Dfile.encoding=UTF-8",
             "-cp", str(tmp_path), "S2K", princ, password, enctype],
            check=True, capture_output=True, text=True).stdout.strip()
        assert bytes.fromhex(got) == ours[(name, ENCTYPES[enctype])], enctype


def test_request_errors_and_edge_cases(realm):
    ed = Editor(realm)
    usage = "usage: addent (-key | -password) -p principal -k kvno -e enctype"
    assert usage in ed.run("addent -key -password -p a@R -k 1 -e aes128-cts-hmac-sha1-96")
    assert usage in ed.run("addent -p a@R -k 1 -e aes128-cts-hmac-sha1-96")
    assert usage in ed.run("addent -key -p a@R -k 0 -e aes128-cts-hmac-sha1-96")
    assert usage in ed.run("addent -key -p a@R -k 1 -e aes128-cts-hmac-sha1-96 extra")
    assert "while adding new entry" in ed.run("addent -key -p a@R -k 1 -e no-such-type")

    # Three hex digits give two bytes, the second ending in a zero digit.
    ed.add_key("odd@" + REALM, 1, "aes128-cts-hmac-sha1-96", "abc")
    assert entries(ed.listing("-k"))[-1][4] == "abc0"
    out = ed.add_key("bad@" + REALM, 1, "aes128-cts-hmac-sha1-96", "12zz")
    assert "addent: Illegal character in key." in out
    assert len(entries(ed.listing())) == 1

    ed.add_key("second@" + REALM, 2, "aes128-cts-hmac-sha1-96", "ff")
    for slot in ("0", "3"):
        out = ed.run("delent " + slot)
        assert "while deleting entry %s" % slot in out
        assert "Invalid argument" in out
    assert ed.run("delent 1") == ""
    listed = entries(ed.listing())
    assert [(e[0], e[2]) for e in listed] == [(1, "second@" + REALM)]

    assert "must specify entry to delete" in ed.run("delent")
    assert "usage: list [-t] [-k] [-e]" in ed.run("list -x")
    missing = os.path.join(realm.dir, "missing.keytab")
    assert 'while reading keytab "%s"' % missing in ed.run("rkt " + missing)
    assert len(entries(ed.listing())) == 1
    target = os.path.join(realm.dir, "never.srvtab")
    assert "writing srvtabs is no longer supported" in ed.run("wst " + target)
    assert not os.path.exists(target)
    assert "invalid arguments" in ed.run("clear now")
    assert ed.quit() == 0


def test_read_old_service_key_table(realm, tmp_path):
    # An old service-key table: name, instance and realm as NUL-terminated strings, a one-byte
    # key version number and an eight-byte key, per entry.
    path = tmp_path / "old.srvtab"
    with open(path, "wb") as f:
        f.write(b"rcmd\0host1\0" + REALM.encode() + b"\0" + bytes([3]) + bytes(range(8)))
        f.write(b"ftp\0host2\0" + REALM.encode() + b"\0" + bytes([9]) + bytes(range(8, 16)))
    ed = Editor(realm)
    assert ed.run("rst %s" % path) == ""
    listed = entries(ed.listing("-k"))
    assert [(e[1], e[2], e[4]) for e in listed] == [
        (3, "host/host1@" + REALM, "0001020304050607"),  # the old name rcmd is host today
        (9, "ftp/host2@" + REALM, "08090a0b0c0d0e0f"),
    ]
    assert ed.quit() == 0


def test_piped_commands_are_not_swallowed_by_the_key_reader(realm, tmp_path):
    path = tmp_path / "piped.keytab"
    script = ("addent -key -p piped@%s -k 4 -e aes128-cts-hmac-sha1-96\n"
              "00112233445566778899aabbccddeeff\n"
              "wkt %s\nquit\n") % (REALM, path)
    res = realm.run("keytabedit", input=script)
    assert os.path.exists(path)
    assert impacket_keys(path) == {("piped", 17): bytes.fromhex("00112233445566778899aabbccddeeff")}
    assert res.returncode == 0


def test_ctrl_c_ends_the_key_prompt_and_leaves_the_list(realm):
    ed = Editor(realm)
    ed.add_key("kept@" + REALM, 1, "aes128-cts-hmac-sha1-96", "00" * 16)
    before = ed.listing()
    ed.child.sendline("addent -key -p dropped@%s -k 2 -e aes128-cts-hmac-sha1-96" % REALM)
    ed.child.expect(r"Key for dropped@%s \(hex\): " % re.escape(REALM))
    ed.child.sendintr()
    ed.child.expect_exact("addent: Password read interrupted while adding new entry")
    ed.child.expect_exact(PROMPT)
    # The next line typed is a request again, not a key.
    assert ed.listing() == before
    assert ed.quit() == 0


def test_ctrl_c_at_a_half_typed_line_gives_a_fresh_prompt(realm):
    # Readline as it comes (bracketed paste on): after Ctrl-C only a new line and the prompt.
    env = dict(realm.env, TERM="xterm", INPUTRC="/dev/null")
    child = pexpect.spawn(realm_program("keytabedit"), [], env=env, cwd=realm.dir, timeout=30,
                          encoding="utf-8", dimensions=(24, 200))
    child.expect_exact(PROMPT)
    child.send("list -e half")
    child.expect_exact("half")
    child.sendintr()
    child.expect_exact(PROMPT)
    after = child.before
    # No cursor motion along the abandoned text, and the abandoned text is not drawn again.
    assert "\x1b[C" not in after and "half" not in after, repr(after)
    child.sendline("quit")
    child.expect(pexpect.EOF)
