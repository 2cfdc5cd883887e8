import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE))))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "credtools"))

from harness.realm import Realm, have_programs  # noqa: E402
import fast_helpers as f  # noqa: E402

REALM = "A.TEST"
SVC_PW = "svcpass"
PRINCIPALS = {
    "user": ["-pw", "userpass"],
    "puser": ["-pw", "ppass", "-attr", "0x80"],
    "host/svc.a.test": ["-pw", SVC_PW],
    "backend/x": ["-pw", "backendpass"],
    "other/x": ["-pw", "otherpass"],
}


@pytest.fixture(scope="module")
def fast_kdc(tmp_path_factory):
    """A.TEST with a user, a user who must pre-authenticate and a host service."""
    if not have_programs("ticketsrvd", "kdc_test_realm"):
        pytest.skip("ticketsrvd or its realm helper is not built")
    r = Realm(tmp_path_factory.mktemp("fast") / "realm", name=REALM)
    r.write_config()
    r.create_database(PRINCIPALS)
    kdc = f.t.Kdc(r)
    kdc.start()
    yield kdc
    r.stop()
