"""Shared fixtures of the crypto interoperability suite: our test tool and random cases."""
import os
import random
import subprocess

import pytest


def _build_dir():
    return os.environ.get("RIV5_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))


class Tool:
    """Runs batches of operations through riv5-crypto-tool (one process per batch)."""

    def __init__(self, path):
        self.path = path

    def run(self, lines):
        text = "".join(line + "\n" for line in lines)
        res = subprocess.run([self.path], input=text.encode(), capture_output=True, timeout=600, check=True)
        out = res.stdout.decode().splitlines()
        assert len(out) == len(lines), res.stderr.decode()
        return out


@pytest.fixture(scope="session")
def tool():
    path = os.path.join(_build_dir(), "bin", "riv5-crypto-tool")
    if not os.access(path, os.X_OK):
        pytest.skip("riv5-crypto-tool is not built")
    return Tool(path)


@pytest.fixture(scope="session")
def rng():
    """Random source of the cases; RIV5_INTEROP_SEED repeats a run."""
    seed = int(os.environ.get("RIV5_INTEROP_SEED", random.SystemRandom().randrange(1 << 32)))
    print(f"interop seed {seed}")
    return random.Random(seed)


def h(b):
    """Hex form the tool reads, "-" for empty."""
    return b.hex() if b else "-"


# Characters for random passwords: ASCII, Latin-1, Greek, CJK and one outside the BMP.
PASSWORD_CHARS = (
    [chr(c) for c in range(0x21, 0x7F)]
    + ["é", "ß", "ø", "Ω", "λ", "ж", "中", "文", "€", "\U0001F511", " "]
)
NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789"


def random_password(rng, ascii_only=False):
    n = rng.randint(1, 24)
    chars = PASSWORD_CHARS[:94] if ascii_only else PASSWORD_CHARS
    return "".join(rng.choice(chars) for _ in range(n))


def random_principal(rng):
    """(components, realm) of a random principal."""
    ncomp = rng.randint(1, 3)
    comps = ["".join(rng.choice(NAME_CHARS) for _ in range(rng.randint(1, 10))) for _ in range(ncomp)]
    labels = ["".join(rng.choice(NAME_CHARS.upper()[:26]) for _ in range(rng.randint(2, 8))) for _ in range(rng.randint(1, 3))]
    return comps, ".".join(labels)


def default_salt(comps, realm):
    return (realm + "".join(comps)).encode()
