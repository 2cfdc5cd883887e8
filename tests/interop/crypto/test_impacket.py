"""Our crypto against impacket's Kerberos crypto module on random cases: string-to-key,
encryption both ways, checksums both ways, PRF and KRB-FX-CF2."""
import os
import struct

import pytest

from conftest import default_salt, h, random_password, random_principal

crypto = pytest.importorskip("impacket.krb5.crypto")

ENCTYPES = [16, 17, 18, 23]
USAGES = [1, 2, 3, 7, 8, 9, 11, 12, 13, 14, 17, 22, 23, 24, 51, 54]
LENGTHS = [0, 1, 15, 16, 17, 31, 32, 33, 64]
CHECKSUMS = {12: 16, 15: 17, 16: 18, -138: None}
KEYLEN = {16: 24, 17: 16, 18: 32, 23: 16}


def usages_for(et):
    # RFC 4757 maps arcfour usage 9 to 8 (as we and gokrb5 do); the peer leaves 9 as it is.
    return [u for u in USAGES if not (et == 23 and u == 9)]


def their_s2k(et, password, salt, params=None):
    pw = password if et == 23 else password.encode()
    return crypto.string_to_key(et, pw, salt, params).contents


def random_key(rng, et):
    if et == 16:
        return crypto.random_to_key(16, bytes(rng.randrange(256) for _ in range(21))).contents
    return bytes(rng.randrange(256) for _ in range(KEYLEN[et]))


def test_string_to_key(tool, rng):
    cases = []
    for _ in range(40):
        for et in ENCTYPES:
            comps, realm = random_principal(rng)
            password = random_password(rng)
            salt = default_salt(comps, realm)
            params = None
            if et in (17, 18) and rng.random() < 0.5:
                params = struct.pack(">I", rng.randint(1, 5000))
            cases.append((et, password, salt, params))
    lines = [f"s2k {et} {h(pw.encode())} {h(salt)} {h(params) if params else '-'}" for et, pw, salt, params in cases]
    ours = tool.run(lines)
    for (et, pw, salt, params), got in zip(cases, ours):
        assert got == their_s2k(et, pw, salt, params).hex(), (et, pw, salt, params)


def test_encrypt_ours_decrypt_theirs(tool, rng):
    cases = []
    for et in ENCTYPES:
        for usage in usages_for(et):
            n = rng.choice(LENGTHS)
            cases.append((et, usage, random_key(rng, et), os.urandom(n)))
    out = tool.run([f"enc {et} {u} {h(k)} {h(p)}" for et, u, k, p in cases])
    for (et, u, k, p), ct in zip(cases, out):
        assert not ct.startswith("ERR"), ct
        plain = crypto.decrypt(crypto.Key(et, k), u, bytes.fromhex(ct))
        if et == 16:
            # 3DES keeps the zero padding of the last block.
            assert plain[: len(p)] == p and set(plain[len(p):]) <= {0}, (et, u)
        else:
            assert plain == p, (et, u)


def test_encrypt_theirs_decrypt_ours(tool, rng):
    cases = []
    for et in ENCTYPES:
        conf_len = 8 if et in (16, 23) else 16
        for usage in usages_for(et):
            n = rng.choice(LENGTHS)
            key = random_key(rng, et)
            plain = os.urandom(n)
            ct = crypto.encrypt(crypto.Key(et, key), usage, plain, os.urandom(conf_len))
            cases.append((et, usage, key, plain, ct))
    out = tool.run([f"dec {et} {u} {h(k)} {h(ct)}" for et, u, k, _, ct in cases])
    for (et, u, k, p, ct), got in zip(cases, out):
        assert not got.startswith("ERR"), (et, u, got)
        plain = bytes.fromhex(got) if got != "-" else b""
        if et == 16:
            assert plain[: len(p)] == p
        else:
            assert plain == p
    # A changed byte is an integrity failure for us as well.
    et, u, k, p, ct = cases[0]
    bad = bytearray(ct)
    bad[-1] ^= 1
    assert tool.run([f"dec {et} {u} {h(k)} {h(bytes(bad))}"])[0].startswith("ERR")


def test_checksums_both_ways(tool, rng):
    cases = []
    for ck, et in CHECKSUMS.items():
        for _ in range(6):
            key_et = et if et is not None else rng.choice(ENCTYPES)
            key = random_key(rng, key_et)
            usage = rng.choice([u for u in USAGES if u != 9] + [15, 23, 25])
            data = os.urandom(rng.randint(0, 80))
            cases.append((ck, usage, key_et, key, data))
    ours = tool.run([f"mkck {ck} {u} {et} {h(k)} {h(d)}" for ck, u, et, k, d in cases])
    theirs = [crypto.make_checksum(ck, crypto.Key(et, k), u, d) for ck, u, et, k, d in cases]
    for case, a, b in zip(cases, ours, theirs):
        assert a == b.hex(), case
        # The peer's verifier wants an arcfour key for HMAC-MD5; the key bytes are what count.
        key_et = 23 if case[0] == -138 else case[2]
        if key_et == 23 and len(case[3]) != 16:
            continue  # the peer's arcfour keys are 16 bytes; the equal checksum above suffices
        crypto.verify_checksum(case[0], crypto.Key(key_et, case[3]), case[1], case[4], bytes.fromhex(a))
    verdicts = tool.run([f"vck {ck} {u} {et} {h(k)} {h(d)} {h(t)}" for (ck, u, et, k, d), t in zip(cases, theirs)])
    assert verdicts == ["1"] * len(cases)


def test_prf_and_cf2(tool, rng):
    cases = [(et, random_key(rng, et), os.urandom(rng.randint(1, 40))) for et in ENCTYPES for _ in range(5)]
    out = tool.run([f"prf {et} {h(k)} {h(d)}" for et, k, d in cases])
    for (et, k, d), got in zip(cases, out):
        assert got == crypto.prf(crypto.Key(et, k), d).hex(), et
    cf = []
    for et in ENCTYPES:
        k1, k2 = random_key(rng, et), random_key(rng, et)
        cf.append((et, k1, k2))
    out = tool.run([f"cf2 {et} {h(a)} {et} {h(b)} {h(b'ticketarmor')} {h(b'subkeyarmor')}" for et, a, b in cf])
    for (et, a, b), got in zip(cf, out):
        want = crypto.cf2(et, crypto.Key(et, a), crypto.Key(et, b), b"ticketarmor", b"subkeyarmor").contents
        assert got == want.hex(), et
