import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from harness.fullrealm import have_full_realm  # noqa: E402
from harness.ldaprealm import LdapRealm  # noqa: E402
from harness.realm import have_programs  # noqa: E402
from harness import slapd as sl  # noqa: E402

needs_dir = pytest.mark.skipif(
    not (sl.have_slapd() and have_full_realm() and have_programs("dirstoretool")),
    reason="needs slapd, ldap-utils, ticketsrvd, regctl.local and dirstoretool")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """A running slapd with the project's schema and the test suffix."""
    s = sl.Slapd(tmp_path_factory.mktemp("slapd")).start().populate()
    yield s
    s.close()


@pytest.fixture(scope="module")
def dirrealm(server, tmp_path_factory):
    """TEST.REALM made by dirstoretool in the server, not yet served."""
    r = LdapRealm(tmp_path_factory.mktemp("realm"), server)
    r.create()
    yield r
    r.stop()
