"""Our crypto against the Go package gokrb5 on random cases: string-to-key with parameters,
encryption both ways and checksums both ways for enctypes 16, 17, 18, 19, 20 and 23. The Go peer
is built offline (GOPATH mode over the packaged sources) into a temporary directory."""
import os
import struct
import subprocess

import pytest

from conftest import default_salt, h, random_password, random_principal
from harness.gokrb5 import build_go_peer

ENCTYPES = [16, 17, 18, 19, 20, 23]
KEYLEN = {16: 24, 17: 16, 18: 32, 19: 16, 20: 32, 23: 16}
CKSUM = {16: 12, 17: 15, 18: 16, 19: 19, 20: 20, 23: -138}
USAGES = [1, 2, 3, 7, 9, 11, 12, 13, 14, 22, 23, 24, 51, 54]
LENGTHS = [0, 1, 15, 16, 17, 31, 32, 33, 64]


@pytest.fixture(scope="module")
def go_peer(tmp_path_factory):
    peer = build_go_peer(tmp_path_factory, os.path.join(os.path.dirname(__file__), "gopeer.go"),
                         "crypto", timeout=600)

    def run(lines):
        text = "".join(line + "\n" for line in lines)
        res = subprocess.run([peer], input=text.encode(), capture_output=True, timeout=600,
                             check=True)
        out = res.stdout.decode().splitlines()
        assert len(out) == len(lines), res.stderr.decode()
        return out

    return run


def random_keys(tool, rng, et, n):
    """n random keys; 3DES keys come from our string-to-key so they carry proper parity."""
    if et != 16:
        return [bytes(rng.randrange(256) for _ in range(KEYLEN[et])) for _ in range(n)]
    lines = [f"s2k 16 {h(os.urandom(12))} {h(os.urandom(8))} -" for _ in range(n)]
    return [bytes.fromhex(k) for k in tool.run(lines)]


def test_string_to_key_with_params(tool, go_peer, rng):
    cases = []
    for _ in range(15):
        for et in ENCTYPES:
            comps, realm = random_principal(rng)
            params = "-"
            if et in (17, 18, 19, 20) and rng.random() < 0.6:
                params = struct.pack(">I", rng.randint(1, 6000)).hex()
            # The peer's arcfour string-to-key differs from impacket's and the JDK's (which agree
            # with ours) for every non-ASCII password, so arcfour passwords here are ASCII.
            password = random_password(rng, ascii_only=(et == 23))
            cases.append(f"s2k {et} {h(password.encode())} {h(default_salt(comps, realm))} {params}")
    assert tool.run(cases) == go_peer(cases)


def test_encryption_both_ways(tool, go_peer, rng):
    plains = []
    for et in ENCTYPES:
        keys = random_keys(tool, rng, et, len(USAGES))
        for key, usage in zip(keys, USAGES):
            plain = os.urandom(rng.choice(LENGTHS))
            plains.append((et, usage, key, plain))
    ct_ours = tool.run([f"enc {et} {u} {h(k)} {h(p)}" for et, u, k, p in plains])
    ct_theirs = go_peer([f"enc {et} {u} {h(k)} {h(p)}" for et, u, k, p in plains])
    back_theirs = go_peer([f"dec {et} {u} {h(k)} {c}" for (et, u, k, _), c in zip(plains, ct_ours)])
    back_ours = tool.run([f"dec {et} {u} {h(k)} {c}" for (et, u, k, _), c in zip(plains, ct_theirs)])
    for (et, u, k, p), a, b in zip(plains, back_theirs, back_ours):
        for got in (a, b):
            assert not got.startswith("ERR"), (et, u, got)
            plain = bytes.fromhex(got) if got != "-" else b""
            if et == 16:
                assert plain[: len(p)] == p and set(plain[len(p):]) <= {0}, (et, u)
            else:
                assert plain == p, (et, u)


def test_checksums_both_ways(tool, go_peer, rng):
    cases = []
    for et in ENCTYPES:
        for key in random_keys(tool, rng, et, 6):
            cases.append((et, rng.choice(USAGES + [6, 10, 15, 17]), key, os.urandom(rng.randint(0, 90))))
    theirs = go_peer([f"mkck {et} {u} {h(k)} {h(d)}" for et, u, k, d in cases])
    ours = tool.run([f"mkck {CKSUM[et]} {u} {et} {h(k)} {h(d)}" for et, u, k, d in cases])
    assert ours == theirs
    assert go_peer([f"vck {et} {u} {h(k)} {h(d)} {c}" for (et, u, k, d), c in zip(cases, ours)]) == ["1"] * len(cases)
