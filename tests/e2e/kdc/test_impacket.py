"""impacket's Kerberos client obtains TGTs from our KDC with a password, an RC4 key and AES keys."""
import socket

import pytest

from conftest import needs_kdc

pytestmark = needs_kdc

from impacket.krb5 import constants, kerberosv5  # noqa: E402
from impacket.krb5.asn1 import AS_REP  # noqa: E402
from impacket.krb5.crypto import _enctype_table  # noqa: E402
from impacket.krb5.types import Principal  # noqa: E402
from pyasn1.codec.der import decoder  # noqa: E402

REALM = "TEST.REALM"


@pytest.fixture
def to_kdc(kdc, monkeypatch):
    """impacket always dials port 88: point that at the test KDC."""
    real = socket.getaddrinfo

    def fake(host, port, *args, **kw):
        return real(host, kdc.port if port == 88 else port, *args, **kw)

    monkeypatch.setattr(kerberosv5.socket, "getaddrinfo", fake)
    return kdc


def get_tgt(name, password="", nthash="", aes=""):
    client = Principal(name, type=constants.PrincipalNameType.NT_PRINCIPAL.value)
    return kerberosv5.getKerberosTGT(client, password, REALM, "", nthash, aes, "127.0.0.1")


def check(tgt, name):
    rep = decoder.decode(tgt[0], asn1Spec=AS_REP())[0]
    assert [str(x) for x in rep["cname"]["name-string"]] == [name]
    assert str(rep["crealm"]) == REALM


def test_password_preauth(to_kdc):
    tgt = get_tgt("puser", password="ppass")
    check(tgt, "puser")


def test_password_no_preauth(to_kdc):
    check(get_tgt("user", password="userpass"), "user")


def test_rc4_key(to_kdc):
    nt = _enctype_table[23].string_to_key("rc4pass", "", None).contents.hex()
    check(get_tgt("rc4user", nthash=nt), "rc4user")


def test_aes_key(to_kdc):
    aes = _enctype_table[18].string_to_key("ppass", REALM + "puser", None).contents.hex()
    check(get_tgt("puser", aes=aes), "puser")
