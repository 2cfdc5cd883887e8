import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from credtools_helpers import REALM, Kdc, make_realm  # noqa: E402
from harness.realm import Realm  # noqa: E402


@pytest.fixture
def realm(tmp_path):
    r = Realm(tmp_path / "realm", name=REALM)
    make_realm(r)
    Kdc(r)
    yield r
    r.stop()
