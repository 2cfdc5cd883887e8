"""The KDC serves a realm that storetool made: impacket obtains a TGT issued under the
ticket-granting key that "create" generated."""
import socket

import pytest

from conftest import needs_storetool
from harness.realm import have_programs

from impacket.krb5 import constants, kerberosv5
from impacket.krb5.asn1 import AS_REP
from impacket.krb5.types import Principal
from pyasn1.codec.der import decoder

REALM = "TEST.REALM"

pytestmark = [needs_storetool,
              pytest.mark.skipif(not have_programs("ticketsrvd", "kdc_test_realm"),
                                 reason="ticketsrvd or kdc_test_realm is not built")]


@pytest.fixture
def kdc(srealm, monkeypatch):
    srealm.create()
    srealm.run("kdc_test_realm", "add", "alice", "-pw", "alice-pw")
    srealm.start_daemon("ticketsrvd", "-n", port=srealm.kdc_port)
    real = socket.getaddrinfo

    def to_test_kdc(host, port, *args, **kw):
        return real(host, srealm.kdc_port if port == 88 else port, *args, **kw)

    # impacket always dials port 88.
    monkeypatch.setattr(kerberosv5.socket, "getaddrinfo", to_test_kdc)
    return srealm


def test_tgt_from_a_realm_storetool_created(kdc):
    client = Principal("alice", type=constants.PrincipalNameType.NT_PRINCIPAL.value)
    tgt = kerberosv5.getKerberosTGT(client, "alice-pw", REALM, "", "", "", "127.0.0.1")
    rep = decoder.decode(tgt[0], asn1Spec=AS_REP())[0]
    assert [str(x) for x in rep["cname"]["name-string"]] == ["alice"]
    ticket = rep["ticket"]
    assert [str(x) for x in ticket["sname"]["name-string"]] == ["krbtgt", REALM]
    # Encrypted in the ticket-granting key storetool made (version 1, the strongest type).
    tgt_entry = kdc.entry("krbtgt/" + REALM)
    enc = ticket["enc-part"]
    assert (int(enc["kvno"]), int(enc["etype"])) in {(k["kvno"], k["enctype"])
                                                    for k in tgt_entry["keys"]}
    assert int(enc["etype"]) == 18
