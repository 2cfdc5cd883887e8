import hashlib
import os
import re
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


# ---- sanitizer reports --------------------------------------------------------------------
# With RIV5_SANITIZER_LOG_DIR set (scripts/test.sh sets it when it runs the suites against the
# sanitizer build), every program a test starts writes its AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer reports to a file in a folder named after that test, with the
# program's name and pid in the file name; daemons a fixture starts report under the test that
# first needed the fixture. The folders are writable by every user, since some tests run
# programs as other user ids.

SANITIZER_LOG_DIR = os.environ.get("RIV5_SANITIZER_LOG_DIR")
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")


def sanitizer_folder(nodeid):
    """The report folder of one test: its node id made a file name (a digest keeps long
    parametrized ids apart)."""
    name = re.sub(r"[^A-Za-z0-9_.=-]+", "_", nodeid).strip("_")
    if len(name) > 120:
        name = name[:100] + "-" + hashlib.sha1(nodeid.encode()).hexdigest()[:12]
    return os.path.join(SANITIZER_LOG_DIR, name)


def point_sanitizers_at(nodeid):
    folder = sanitizer_folder(nodeid)
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o1777)
    log = "log_path=%s:log_exe_name=1" % os.path.join(folder, "report")
    os.environ["ASAN_OPTIONS"] = log + ":detect_leaks=1:abort_on_error=0"
    os.environ["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % LSAN_SUPPRESSIONS
    os.environ["UBSAN_OPTIONS"] = log + ":print_stacktrace=1:halt_on_error=1"


def pytest_sessionstart(session):
    if SANITIZER_LOG_DIR:
        args = " ".join(session.config.invocation_params.args) or "all"
        point_sanitizers_at("collection " + args)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    if SANITIZER_LOG_DIR:
        point_sanitizers_at(item.nodeid)
