import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.realm import Realm  # noqa: E402


@pytest.fixture
def realm(tmp_path):
    """A realm under a fresh temporary directory; its daemons are stopped at teardown."""
    r = Realm(tmp_path / "realm")
    yield r
    r.stop()
