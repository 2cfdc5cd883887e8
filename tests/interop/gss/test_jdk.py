"""The JDK's org.ietf.jgss against our library, both directions: Kerberos and SPNEGO, mutual and
not, MIC and wrap with and without confidentiality each way, delegation, three session-key
enctypes."""

import pytest

from conftest import OTHER, SERVICE, finish, port, wait_listening

ENCTYPES = ["aes256", "aes128", "rc4", "des3"]
NUMBERS = {"aes256": 18, "aes128": 17, "rc4": 23, "des3": 16}


@pytest.mark.parametrize("enctype", ENCTYPES)
@pytest.mark.parametrize("mech,mutual", [("kerberos", "mutual"), ("kerberos", "-"), ("spnego", "mutual"),
                                         ("spnego", "-")])
def test_jdk_initiator_our_acceptor(realm, ours, java, enctype, mech, mutual):
    o = ours(enctype)
    p = port()
    acceptor = o.start("accept", str(p))
    wait_listening(acceptor)
    opts = [w for w in (mech == "spnego" and "spnego", mutual != "-" and "mutual") if w]
    jdk = java(enctype, "init", str(p), SERVICE, "password", "alice", "Alice-gss-pw1", *opts)
    jout = finish(jdk, peer=acceptor)
    out = finish(acceptor)
    assert "client=alice@GSS.TEST" in out
    assert "mech={ 1 2 840 113554 1 2 2 }" in out
    assert out.count("messages=ok") == 1 and "messages=ok" in jout
    assert ("mutual=true" in jout) == (mutual != "-")
    assert "enctype=%d" % NUMBERS[enctype] in out


@pytest.mark.parametrize("enctype", ENCTYPES)
@pytest.mark.parametrize("mech", ["kerberos", "spnego"])
def test_our_initiator_jdk_acceptor(realm, ours, java, enctype, mech):
    o = ours(enctype)
    o.obtain_tickets()
    p = port()
    opts = ["spnego"] if mech == "spnego" else []
    jdk = java(enctype, "accept", str(p), SERVICE, realm.keytab, *opts)
    wait_listening(jdk)
    out = o.run("init", str(p), SERVICE, "mutual", *opts, peer=jdk).stdout
    jout = finish(jdk)
    assert "client=alice@GSS.TEST mutual=true" in jout
    assert "messages=ok" in out and "messages=ok" in jout
    # Mutual authentication was done: the flags our initiator reports carry MUTUAL.
    flags = int(out.split("flags=")[1].split()[0], 16)
    assert flags & 0x2
    # The JDK's acceptor may answer with a subkey of its own; its enctype is the session key's.
    assert "enctype=%d" % NUMBERS[enctype] in out


@pytest.mark.parametrize("mech", ["kerberos", "spnego"])
def test_jdk_delegation_to_our_acceptor(realm, ours, java, mech):
    o = ours("aes256")
    p = port()
    acceptor = o.start("accept", str(p), "usedeleg=" + OTHER)
    wait_listening(acceptor)
    opts = ["spnego"] if mech == "spnego" else []
    jdk = java("aes256", "init", str(p), SERVICE, "password", "alice", "Alice-gss-pw1", "mutual",
               "deleg", *opts)
    jout = finish(jdk, peer=acceptor)
    out = finish(acceptor)
    assert "deleg=true" in jout
    assert "deleg=1" in out
    flags = int(out.split("flags=")[1].split()[0], 16)
    assert flags & 0x1
    # The delegated credential is usable: a ticket for another service through the KDC.
    assert "delegated-init=ok" in out


def test_our_delegation_to_our_acceptor(realm, ours):
    o = ours("aes256")
    o.obtain_tickets()
    p = port()
    acceptor = o.start("accept", str(p), "usedeleg=" + OTHER)
    wait_listening(acceptor)
    o.run("init", str(p), SERVICE, "mutual", "deleg", peer=acceptor)
    out = finish(acceptor)
    assert "deleg=1" in out and "delegated-init=ok" in out


def test_our_password_credential_to_jdk_acceptor(realm, ours, java):
    o = ours("aes256")
    p = port()
    jdk = java("aes256", "accept", str(p), SERVICE, realm.keytab)
    wait_listening(jdk)
    out = o.run("init", str(p), SERVICE, "mutual", "user=alice", "pass=Alice-gss-pw1",
                peer=jdk).stdout
    assert "password credential lifetime=" in out
    assert int(out.split("lifetime=")[1].split()[0]) > 3000
    assert "client=alice@GSS.TEST mutual=true" in finish(jdk)


def test_wrong_password_refused(realm, ours):
    res = ours("aes256").run("init", str(port()), SERVICE, "user=alice", "pass=wrong",
                             check=False)
    assert res.returncode == 1
    assert "acquire_cred_with_password" in res.stderr
