"""String-to-key of random principals and passwords (non-ASCII UTF-8 included) against the JDK's
KerberosKey. The Java peer is compiled at test time into a temporary directory."""
import os
import shutil
import subprocess

import pytest

from conftest import default_salt, h, random_password, random_principal

ALGORITHMS = {
    17: "aes128-cts-hmac-sha1-96",
    18: "aes256-cts-hmac-sha1-96",
    19: "aes128-cts-hmac-sha256-128",
    20: "aes256-cts-hmac-sha384-192",
    16: "des3-cbc-sha1-kd",
    23: "rc4-hmac",
}


@pytest.fixture(scope="module")
def java_peer(tmp_path_factory):
    javac, java = shutil.which("javac"), shutil.which("java")
    if not javac or not java:
        pytest.skip("no JDK")
    d = tmp_path_factory.mktemp("jdk")
    src = os.path.join(os.path.dirname(__file__), "S2kPeer.java")
    shutil.copy(src, d / "S2kPeer.java")
    subprocess.run([javac, "-d", str(d), str(d / "S2kPeer.java")], check=True, capture_output=True, timeout=300)
    # A configuration of its own, so the JDK reads no system file and accepts the old enctypes.
    conf = d / "jdk.conf"
    conf.write_text("[libdefaults]\n default_realm = EXAMPLE.ORG\n allow_weak_crypto = true\n")

    def run(lines):
        text = "".join(line + "\n" for line in lines)
        res = subprocess.run(
            [java, f"-Djava.security.krb5.conf={conf}", "-cp", str(d), "S2kPeer"],
            input=text.encode(), capture_output=True, timeout=600, check=True)
        out = res.stdout.decode().splitlines()
        assert len(out) == len(lines), res.stderr.decode()
        return out

    return run


def test_string_to_key_against_jdk(tool, java_peer, rng):
    cases = []
    for _ in range(25):
        for et in ALGORITHMS:
            comps, realm = random_principal(rng)
            cases.append((et, comps, realm, random_password(rng)))
    theirs = java_peer([f"{'/'.join(c)}@{r}\t{pw.encode().hex()}\t{ALGORITHMS[et]}" for et, c, r, pw in cases])
    ours = tool.run([f"s2k {et} {h(pw.encode())} {h(default_salt(c, r))} -" for et, c, r, pw in cases])
    compared = 0
    for case, t, o in zip(cases, theirs, ours):
        assert not t.startswith("ERR"), (case, t)
        etype, key = t.split()
        assert int(etype) == case[0]
        assert o == key, case
        compared += 1
    assert compared == len(cases)
