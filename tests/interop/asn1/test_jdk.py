"""Our encodings of the RFC 4120 messages decoded by the JDK's Kerberos classes."""
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("RIV5_BUILD_DIR", os.path.join(HERE, "../../../build"))
PEER = os.path.join(BUILD, "bin", "asn1_peer")
JAVA = shutil.which("java") or (os.path.exists("/usr/bin/java") and "/usr/bin/java")
# Samples the JDK refuses on purpose, not for their encoding: a TGS-REQ body with a cname (the
# JDK allows cname only in AS-REQ; our TGS client never sends one), a KRB-ERROR with the empty
# realm we send when no server is known, an empty e-data list it cannot classify, and an
# EncKrbCredPart r-address, which the JDK reads as a list of addresses instead of one.
JDK_REFUSES = {"tgs_req/full", "error/min", "error/full", "enc_cred_part/full"}
TYPES = {"ticket", "enc_tkt_part", "as_req", "tgs_req", "as_rep", "tgs_rep", "ap_req",
         "authenticator", "ap_rep", "ap_rep_enc_part", "priv", "enc_priv_part", "cred",
         "enc_cred_part", "error"}


def test_jdk_decodes_our_messages():
    if not JAVA:
        pytest.skip("java is not installed")
    out = subprocess.run([PEER, "--samples"], check=True, capture_output=True, text=True).stdout
    ours = [l.split() for l in out.splitlines() if l.strip()]
    ours = [(n, t, h) for n, t, h in ours if t in TYPES and n not in JDK_REFUSES]
    feed = "".join("%s %s\n" % (t, h) for _, t, h in ours)
    cmd = [JAVA, "--add-exports", "java.security.jgss/sun.security.krb5.internal=ALL-UNNAMED",
           "--add-exports", "java.security.jgss/sun.security.krb5=ALL-UNNAMED",
           "--add-exports", "java.security.jgss/sun.security.krb5.internal.util=ALL-UNNAMED",
           os.path.join(HERE, "peers", "JavaDecode.java")]
    r = subprocess.run(cmd, input=feed, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    results = r.stdout.splitlines()
    assert len(results) == len(ours)
    failed = [(n, res) for (n, _, _), res in zip(ours, results) if res != "ok"]
    assert not failed, failed
