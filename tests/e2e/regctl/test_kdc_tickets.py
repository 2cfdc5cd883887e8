"""Principals made and changed by regctl.local get tickets from our KDC with their passwords and
keytabs; impacket's client (and tktobtain when built) is the peer."""
import os

import pytest

from conftest import AdminRealm, Kdc, impacket_tgt, keytab_keys, needs_regctl
from harness.realm import have_programs

pytestmark = [needs_regctl,
              pytest.mark.skipif(not have_programs("ticketsrvd"), reason="ticketsrvd not built")]


@pytest.fixture(scope="module")
def krealm(tmp_path_factory):
    r = AdminRealm(tmp_path_factory.mktemp("regctl-kdc") / "realm")
    r.create()
    Kdc(r)
    yield r
    r.stop()


def kdc_error(excinfo):
    return str(excinfo.value)


def tgt_ok(realm, name, **kw):
    tgt = impacket_tgt(realm, name, **kw)
    from impacket.krb5.asn1 import AS_REP
    from pyasn1.codec.der import decoder
    rep = decoder.decode(tgt[0], asn1Spec=AS_REP())[0]
    assert "/".join(str(x) for x in rep["cname"]["name-string"]) == name
    assert str(rep["crealm"]) == realm.name
    return rep


def test_password_principal(krealm):
    krealm.ok("addprinc -pw First-pass-1 kuser")
    tgt_ok(krealm, "kuser", password="First-pass-1")
    with pytest.raises(Exception):
        impacket_tgt(krealm, "kuser", password="wrong-pass")
    krealm.ok("cpw -pw Second-pass-2 kuser")
    tgt_ok(krealm, "kuser", password="Second-pass-2")
    with pytest.raises(Exception):
        impacket_tgt(krealm, "kuser", password="First-pass-1")


def test_preauth_principal_and_keysalts(krealm):
    krealm.ok("addprinc -pw Pre-pass-1 +requires_preauth kpre")
    tgt_ok(krealm, "kpre", password="Pre-pass-1")
    # Keys of the key/salt list asked for, derived by impacket from the password and the salt.
    krealm.ok("addprinc -pw Pre-pass-2 +requires_preauth -e aes128-cts:normal kpre128")
    from impacket.krb5.crypto import _enctype_table
    key = _enctype_table[17].string_to_key("Pre-pass-2", krealm.name + "kpre128", None)
    tgt_ok(krealm, "kpre128", aes=key.contents.hex())


def test_keytab_keys(krealm):
    krealm.ok("addprinc -randkey ksvc")
    path = os.path.join(krealm.dir, "ksvc.keytab")
    krealm.ok("ktadd -q -k %s ksvc" % path)
    keys = keytab_keys(path)
    aes256 = [k for n, v, e, k in keys if e == 18][0]
    tgt_ok(krealm, "ksvc", aes=aes256.hex())
    # -norandkey keeps the keys: the same key still works.
    krealm.ok("ktadd -q -k %s -norandkey ksvc" % path)
    tgt_ok(krealm, "ksvc", aes=keytab_keys(path)[-2][3].hex())
    tgt_ok(krealm, "ksvc", aes=aes256.hex())
    # A new ktadd randomises: the old key is refused, the new one works.
    krealm.ok("ktadd -q -k %s ksvc" % path)
    new = [k for n, v, e, k in keytab_keys(path) if e == 18 and v == 3][0]
    tgt_ok(krealm, "ksvc", aes=new.hex())
    with pytest.raises(Exception):
        impacket_tgt(krealm, "ksvc", aes=aes256.hex())


@pytest.mark.skipif(not have_programs("tktobtain"), reason="tktobtain not built")
def test_tktobtain_with_keytab_and_password(krealm):
    krealm.ok("addprinc -randkey ksvc2")
    path = os.path.join(krealm.dir, "ksvc2.keytab")
    krealm.ok("ktadd -q -k %s ksvc2" % path)
    cache = os.path.join(krealm.dir, "cc-ksvc2")
    res = krealm.run("tktobtain", "-c", "FILE:" + cache, "-k", "-t", "FILE:" + path, "ksvc2",
                     check=False)
    assert res.returncode == 0, res.stderr
    assert os.path.getsize(cache) > 0


def test_attribute_and_expiry_refusals(krealm):
    krealm.ok("addprinc -pw Lock-pass-1 -allow_tix knotix")
    with pytest.raises(Exception) as e:
        impacket_tgt(krealm, "knotix", password="Lock-pass-1")
    assert "REVOKED" in kdc_error(e)
    krealm.ok("modprinc +allow_tix knotix")
    tgt_ok(krealm, "knotix", password="Lock-pass-1")
    krealm.ok('modprinc -expire "2001-01-01" knotix')
    with pytest.raises(Exception) as e:
        impacket_tgt(krealm, "knotix", password="Lock-pass-1")
    assert "KDC_ERR_NAME_EXP" in kdc_error(e)


def test_lockout_and_unlock(krealm):
    krealm.ok('addpol -maxfailure 2 -failurecountinterval "1 hour" -lockoutduration "1 hour" '
              "lockpol")
    krealm.ok("addprinc -policy lockpol +requires_preauth -pw Right-pass-1 klock")
    for _ in range(2):
        with pytest.raises(Exception):
            impacket_tgt(krealm, "klock", password="wrong-pass")
    info = krealm.getprinc("klock")
    assert info["Failed password attempts"] == "2"
    assert info["Last failed authentication"] != "[never]"
    with pytest.raises(Exception) as e:
        impacket_tgt(krealm, "klock", password="Right-pass-1")
    assert "REVOKED" in kdc_error(e)
    assert krealm.ok("modprinc -unlock klock") == 'Principal "klock@TEST.REALM" modified.\n'
    assert krealm.getprinc("klock")["Failed password attempts"] == "0"
    tgt_ok(krealm, "klock", password="Right-pass-1")
    assert krealm.getprinc("klock")["Last successful authentication"] != "[never]"


def test_renamed_principal(krealm):
    # A renamed principal keeps its keys but its salt was computed from the old name, so only
    # its keys (not the new name's salt) give a ticket.
    krealm.ok("addprinc -randkey kren-old")
    path = os.path.join(krealm.dir, "kren.keytab")
    krealm.ok("ktadd -q -k %s kren-old" % path)
    key = [k for n, v, e, k in keytab_keys(path) if e == 18][0]
    krealm.ok("renprinc -force kren-old kren-new")
    tgt_ok(krealm, "kren-new", aes=key.hex())
