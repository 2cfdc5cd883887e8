import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "kdc"))

from harness.realm import Realm, have_programs  # noqa: E402

import tgs_helpers as h  # noqa: E402


@pytest.fixture(scope="module")
def tgs_kdc(tmp_path_factory):
    """A.TEST with services, users, cross-realm keys towards B.TEST and from B.TEST, a
    domain-to-realm mapping of .b.test to B.TEST and a path C.TEST -> B.TEST -> A.TEST."""
    if not have_programs("ticketsrvd", "kdc_test_realm"):
        pytest.skip("ticketsrvd or its realm helper is not built")
    r = Realm(tmp_path_factory.mktemp("tgs") / "realm", name=h.REALM)
    r.write_config(libdefaults_extra="    permitted_enctypes = DEFAULT rc4\n")
    with open(r.config, "a") as f:
        f.write("    .b.test = B.TEST\n"
                "\n[capaths]\n"
                "    C.TEST = {\n"
                "        A.TEST = B.TEST\n"
                "    }\n")
    r.run("kdc_test_realm", "create")
    for name, opts in h.PRINCIPALS.items():
        r.run("kdc_test_realm", "add", name, *opts)
    k = h.Kdc(r)
    k.start()
    yield k
    r.stop()
