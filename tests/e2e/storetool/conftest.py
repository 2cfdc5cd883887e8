import json
import os
import socket
import sys

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

from harness.realm import Realm, have_programs  # noqa: E402

needs_storetool = pytest.mark.skipif(not have_programs("storetool", "kdb_show"),
                                     reason="storetool or its database reader is not built")

MASTER_PASSWORD = "m4ster-Pass"


class StoreRealm(Realm):
    """A realm whose database storetool makes; kdb_show reads it back."""

    def storetool(self, *args, input=None, check=False):
        return self.run("storetool", *args, input=input, check=check)

    def create(self, *args, password=MASTER_PASSWORD):
        res = self.storetool("create", "-s", "-P", password, *args)
        assert res.returncode == 0, res.stderr
        return res

    def names(self):
        return set(json.loads(self.run("kdb_show", "list").stdout))

    def entry(self, name):
        res = self.run("kdb_show", "get", name, check=False)
        assert res.returncode in (0, 2), res.stderr
        return json.loads(res.stdout.splitlines()[0])

    def db_files(self):
        return sorted(f for f in os.listdir(self.dir) if f.startswith("principal"))


@pytest.fixture
def srealm(tmp_path):
    r = StoreRealm(tmp_path / "realm")
    yield r
    r.stop()


def canonical_host():
    """The host's canonical name in lower case, as storetool names its administration service."""
    host = socket.gethostname()
    infos = socket.getaddrinfo(host, None, flags=socket.AI_CANONNAME | socket.AI_ADDRCONFIG)
    return infos[0][3].lower()
