import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(E2E))
for d in ("kdc_fast", "credtools"):
    sys.path.insert(0, os.path.join(E2E, d))

from harness.realm import BUILD_DIR, Realm, have_programs, program  # noqa: E402
import fast_helpers as f  # noqa: E402
from credtools_helpers import write_keytab  # noqa: E402

REALM = "A.TEST"
PROXY = "host/svc.a.test"
PROXY_PW = "svcpass"
PASSWORDS = {"user": "userpass", PROXY: PROXY_PW, "backend/x": "backendpass",
             "other/x": "otherpass", "plain/x": "plainpass", "nofwd": "nofwdpass"}
PRINCIPALS = {
    "user": ["-pw", "userpass"],
    "nofwd": ["-pw", "nofwdpass", "-attr", "0x2"],
    # The proxy may ask for forwardable tickets in its users' names.
    PROXY: ["-pw", PROXY_PW, "-attr", "0x200000"],
    "plain/x": ["-pw", "plainpass"],
    "backend/x": ["-pw", "backendpass"],
    "other/x": ["-pw", "otherpass"],
    # The key B.TEST's TGS shares with A.TEST: lets the suite make tickets B.TEST issued.
    "krbtgt/A.TEST@B.TEST": ["-pw", "cross-in"],
}


def key_of(name, password=None):
    comps = name.split("/")
    return f.c.string_to_key(18, password or PASSWORDS[name], REALM + "".join(comps))


def regctl(realm, query):
    env = dict(realm.env, USER="root")
    r = subprocess.run([program("regctl.local"), "-q", query], capture_output=True, text=True,
                       env=env, cwd=realm.dir, timeout=60)
    assert r.returncode == 0, (query, r.stdout, r.stderr)
    return r.stdout


@pytest.fixture(scope="module")
def deleg_kdc(tmp_path_factory):
    """A.TEST with a user, a proxy service allowed to delegate to backend/x (set through
    regctl.local), and keytabs of the services under the realm folder."""
    if not have_programs("ticketsrvd", "kdc_test_realm", "regctl.local"):
        pytest.skip("ticketsrvd, regctl.local or the realm helper is not built")
    r = Realm(tmp_path_factory.mktemp("deleg") / "realm", name=REALM)
    # No authorization-data plug-in folder: the built-in systems work alone.
    r.write_config(libdefaults_extra="    plugin_base_dir = %s\n" % os.path.join(r.dir, "none"))
    r.create_database(PRINCIPALS)
    regctl(r, "setstr %s allowed_to_delegate_to backend/x@%s" % (PROXY, REALM))
    for name, pw in PASSWORDS.items():
        write_keytab(os.path.join(r.dir, name.replace("/", "_") + ".keytab"), name, pw,
                     realm=REALM)
    kdc = f.t.Kdc(r)
    kdc.start()
    yield kdc
    r.stop()


@pytest.fixture(scope="module")
def plugin_kdc(tmp_path_factory):
    """A realm whose KDC loads the suite's authorization-data plug-ins."""
    if not have_programs("ticketsrvd", "kdc_test_realm"):
        pytest.skip("ticketsrvd or the realm helper is not built")
    base = os.path.join(BUILD_DIR, "lib", "kdc-authdata-test-plugins")
    if not os.path.exists(os.path.join(base, "authdata", "testad.so")):
        pytest.skip("the test authorization-data plug-ins are not built")
    r = Realm(tmp_path_factory.mktemp("plugins") / "realm", name=REALM)
    r.write_config(libdefaults_extra="    plugin_base_dir = %s\n" % base)
    r.create_database(PRINCIPALS)
    kdc = f.t.Kdc(r)
    kdc.start()
    yield kdc
    r.stop()
