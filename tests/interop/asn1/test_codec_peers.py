"""Cross-checks of the message codec against independent ASN.1 implementations.

- Every message we encode decodes under pyasn1 with the RFC 4120 module that impacket ships
  (and, for FAST, S4U, RFC 3244, CAMMAC and the signed path, the structures defined below from
  their RFCs) and re-encodes to the same bytes, so both sides read the same values.
- The same values encoded by pyasn1's BER encoder with indefinite lengths everywhere decode
  under ours to the DER we made.
- Messages produced by impacket's own Kerberos client code decode under ours and re-encode
  byte for byte.
"""
import datetime
import os
import subprocess

import pytest
from pyasn1.codec.ber import decoder as ber_decoder
from pyasn1.codec.der import decoder as der_decoder
from pyasn1.codec.der import encoder as der_encoder
from pyasn1.type import namedtype, tag, univ

from impacket.krb5 import asn1 as k
from impacket.krb5 import constants, kerberosv5
from impacket.krb5.crypto import Key, _enctype_table
from impacket.krb5.types import Principal
from impacket.krb5.asn1 import seq_set

BUILD = os.environ.get("RIV5_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
PEER = os.path.join(BUILD, "bin", "asn1_peer")

seq = k._sequence_component
opt = k._sequence_optional_component


def _explicit(n):
    return tag.Tag(tag.tagClassContext, tag.tagFormatSimple, n)


# ---- Structures the RFC 4120 module lacks (RFC 6113, 3244, 7751, S4U, signed path) --------

class KrbFastArmor(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("armor-type", 0, k.Int32()),
        seq("armor-value", 1, univ.OctetString()))


class KrbFastArmoredReq(univ.Sequence):
    componentType = namedtype.NamedTypes(
        opt("armor", 0, KrbFastArmor()),
        seq("req-checksum", 1, k.Checksum()),
        seq("enc-fast-req", 2, k.EncryptedData()))


class PA_FX_FAST_REQUEST(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("armored-data", KrbFastArmoredReq().subtype(explicitTag=_explicit(0))))


class KrbFastReq(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("fast-options", 0, k.KerberosFlags()),
        seq("padata", 1, univ.SequenceOf(componentType=k.PA_DATA())),
        seq("req-body", 2, k.KDC_REQ_BODY()))


class KrbFastArmoredRep(univ.Sequence):
    componentType = namedtype.NamedTypes(seq("enc-fast-rep", 0, k.EncryptedData()))


class PA_FX_FAST_REPLY(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("armored-data", KrbFastArmoredRep().subtype(explicitTag=_explicit(0))))


class KrbFastFinished(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("timestamp", 0, k.KerberosTime()),
        seq("usec", 1, k.Microseconds()),
        seq("crealm", 2, k.Realm()),
        seq("cname", 3, k.PrincipalName()),
        seq("ticket-checksum", 4, k.Checksum()))


class KrbFastResponse(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("padata", 0, univ.SequenceOf(componentType=k.PA_DATA())),
        opt("strengthen-key", 1, k.EncryptionKey()),
        opt("finished", 2, KrbFastFinished()),
        seq("nonce", 3, k.UInt32()))


class S4UUserID(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("nonce", 0, k.UInt32()),
        opt("cname", 1, k.PrincipalName()),
        seq("crealm", 2, k.Realm()),
        opt("subject-certificate", 3, univ.OctetString()),
        opt("options", 4, univ.BitString()))


class PA_S4U_X509_USER(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("user-id", 0, S4UUserID()),
        seq("checksum", 1, k.Checksum()))


class ChangePasswdData(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("newpasswd", 0, univ.OctetString()),
        opt("targname", 1, k.PrincipalName()),
        opt("targrealm", 2, k.Realm()))


class PathPrincipal(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("name", 0, k.PrincipalName()),
        seq("realm", 1, k.Realm()))


class AD_SIGNEDPATH(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("enctype", 0, k.Int32()),
        seq("checksum", 1, k.Checksum()),
        opt("delegated", 2, univ.SequenceOf(componentType=PathPrincipal())),
        opt("method-data", 3, k.METHOD_DATA()))


class VerifierMAC(univ.Sequence):
    componentType = namedtype.NamedTypes(
        opt("identifier", 0, k.PrincipalName()),
        opt("kvno", 1, k.UInt32()),
        opt("enctype", 2, k.Int32()),
        seq("mac", 3, k.Checksum()))


class TypedDataEntry(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("data-type", 0, k.Int32()),
        opt("data-value", 1, univ.OctetString()))


class TypedData(univ.SequenceOf):
    componentType = TypedDataEntry()


class AD_CAMMAC(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("elements", 0, k.AuthorizationData()),
        opt("kdc-verifier", 1, VerifierMAC()),
        opt("svc-verifier", 2, VerifierMAC()),
        opt("other-verifiers", 3, univ.SequenceOf(componentType=VerifierMAC())))


SPECS = {
    "ticket": k.Ticket,
    "enc_tkt_part": k.EncTicketPart,
    "as_req": k.AS_REQ,
    "tgs_req": k.TGS_REQ,
    "kdc_req_body": k.KDC_REQ_BODY,
    "as_rep": k.AS_REP,
    "tgs_rep": k.TGS_REP,
    "ap_req": k.AP_REQ,
    "authenticator": k.Authenticator,
    "ap_rep": k.AP_REP,
    "ap_rep_enc_part": k.EncAPRepPart,
    "safe": k.KRB_SAFE,
    "priv": k.KRB_PRIV,
    "enc_priv_part": k.EncKrbPrivPart,
    "cred": k.KRB_CRED,
    "enc_cred_part": k.EncKrbCredPart,
    "error": k.KRB_ERROR,
    "padata_sequence": k.METHOD_DATA,
    "typed_data": TypedData,
    "authdata": k.AuthorizationData,
    "checksum": k.Checksum,
    "encryption_key": k.EncryptionKey,
    "enc_data": k.EncryptedData,
    "pa_enc_ts": k.PA_ENC_TS_ENC,
    "etype_info": k.ETYPE_INFO,
    "etype_info2": k.ETYPE_INFO2,
    "pa_pac_req": k.KERB_PA_PAC_REQUEST,
    "pa_for_user": k.PA_FOR_USER_ENC,
    "ad_kdcissued": k.AD_KDCIssued,
    "pa_fx_fast_request": PA_FX_FAST_REQUEST,
    "fast_req": KrbFastReq,
    "pa_fx_fast_reply": PA_FX_FAST_REPLY,
    "fast_response": KrbFastResponse,
    "pa_s4u_x509_user": PA_S4U_X509_USER,
    "setpw_req": ChangePasswdData,
    "ad_signedpath": AD_SIGNEDPATH,
    "cammac": AD_CAMMAC,
}


def spec_for(name, typ):
    if typ == "enc_kdc_rep_part":
        return k.EncASRepPart if name.startswith("enc_as") else k.EncTGSRepPart
    return SPECS[typ]


class Peer:
    """Our codec: re-encodes what it is given, one line per message."""

    def __init__(self):
        self.proc = subprocess.Popen([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def reencode(self, typ, data):
        self.proc.stdin.write("%s %s\n" % (typ, data.hex()))
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().strip()
        if line.startswith("ERR"):
            return line
        return bytes.fromhex(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


@pytest.fixture(scope="module")
def peer():
    p = Peer()
    yield p
    p.close()


def our_samples():
    out = subprocess.run([PEER, "--samples"], check=True, capture_output=True, text=True).stdout
    return [(n, t, bytes.fromhex(h)) for n, t, h in (line.split() for line in out.splitlines())]


SAMPLES = our_samples() if os.path.exists(PEER) else []


@pytest.mark.parametrize("name,typ,der", SAMPLES, ids=[s[0] for s in SAMPLES])
def test_our_encoding_is_der_for_pyasn1(name, typ, der):
    value, rest = der_decoder.decode(der, asn1Spec=spec_for(name, typ)())
    assert rest == b""
    assert der_encoder.encode(value) == der


def to_ber(der):
    """The same value in BER: every constructed element with an indefinite length, every
    primitive one with a four-octet long-form length. (pyasn1's own indefinite-length encoder
    mis-encodes explicit tags on primitive types, so the rewrite is done here.)"""
    out = b""
    pos = 0
    while pos < len(der):
        ident = der[pos]
        n = der[pos + 1]
        pos += 2
        if n & 0x80:
            cnt = n & 0x7F
            n = int.from_bytes(der[pos:pos + cnt], "big")
            pos += cnt
        body = der[pos:pos + n]
        pos += n
        if ident & 0x20:
            out += bytes([ident, 0x80]) + to_ber(body) + b"\x00\x00"
        else:
            out += bytes([ident, 0x84]) + n.to_bytes(4, "big") + body
    return out


@pytest.mark.parametrize("name,typ,der", SAMPLES, ids=[s[0] for s in SAMPLES])
def test_indefinite_length_ber_decodes_under_ours(peer, name, typ, der):
    ber = to_ber(der)
    # pyasn1 reads the rewrite as the same value, so both sides agree on what it says.
    value, rest = ber_decoder.decode(ber, asn1Spec=spec_for(name, typ)())
    assert rest == b"" and der_encoder.encode(value) == der
    assert peer.reencode(typ, ber) == der


def test_decoded_values_agree():
    """A few values read by pyasn1 from our encodings, checked field by field."""
    s = {n: d for n, _, d in SAMPLES}
    req, _ = der_decoder.decode(s["as_req/full"], asn1Spec=k.AS_REQ())
    body = req["req-body"]
    assert int(body["nonce"]) == 0x9ABCDEF0
    assert str(body["realm"]) == "EXAMPLE.TEST"
    assert [str(c) for c in body["cname"]["name-string"]] == ["user"]
    assert [int(e) for e in body["etype"]] == [18, 17]
    assert str(body["till"]) == "20260502120000Z"
    assert int(req["padata"][1]["padata-type"]) == 149
    err, _ = der_decoder.decode(s["error/min"], asn1Spec=k.KRB_ERROR())
    assert int(err["error-code"]) == 25
    assert not err["e-text"].hasValue()
    assert str(err["realm"]) == ""
    rep, _ = der_decoder.decode(s["enc_as_rep_part/full"], asn1Spec=k.EncASRepPart())
    assert int(rep["nonce"]) == 0xFEDCBA98
    assert len(rep["last-req"]) == 1
    assert int(rep["encrypted_pa_data"][0]["padata-type"]) == 149


# ---- Messages made by impacket's client code ------------------------------------------------

class Captured(Exception):
    pass


def capture_impacket(monkeypatch, replies):
    """Runs impacket's KDC calls against canned replies, recording the requests it sends."""
    sent = []

    def fake(data, host, kdc):
        sent.append(bytes(data))
        if not replies:
            raise Captured()
        return replies.pop(0)

    monkeypatch.setattr(kerberosv5, "sendReceive", fake)
    return sent


def test_impacket_as_requests_decode_under_ours(peer, monkeypatch):
    s = {n: d for n, _, d in SAMPLES}
    # A PREAUTH_REQUIRED error of ours with ETYPE-INFO2, as impacket expects it.
    err, _ = der_decoder.decode(s["error/full"], asn1Spec=k.KRB_ERROR())
    info = s["etype_info2/full"]
    md = k.METHOD_DATA()
    md[0] = univ.noValue
    md[0]["padata-type"] = 19
    md[0]["padata-value"] = info
    err["e-data"] = der_encoder.encode(md)
    preauth_required = der_encoder.encode(err)
    assert peer.reencode("error", preauth_required) == preauth_required

    sent = capture_impacket(monkeypatch, [preauth_required])
    user = Principal("user", type=constants.PrincipalNameType.NT_PRINCIPAL.value)
    with pytest.raises(Captured):
        kerberosv5.getKerberosTGT(user, "password", "EXAMPLE.TEST", b"", b"", kdcHost="127.0.0.1")
    assert len(sent) == 2
    for msg in sent:
        assert peer.reencode("as_req", msg) == msg
    # The second request carries PA-ENC-TIMESTAMP: its EncryptedData and PAC request decode too.
    req, _ = der_decoder.decode(sent[1], asn1Spec=k.AS_REQ())
    for pa in req["padata"]:
        value = bytes(pa["padata-value"])
        typ = {2: "enc_data", 128: "pa_pac_req"}[int(pa["padata-type"])]
        assert peer.reencode(typ, value) == value
    # Decrypt the timestamp with impacket and decode the plaintext with ours.
    enc, _ = der_decoder.decode(bytes(req["padata"][0]["padata-value"]), asn1Spec=k.EncryptedData())
    cipher = _enctype_table[18]
    key = cipher.string_to_key("password", b"EXAMPLE.TESTuser", None)
    plain = cipher.decrypt(key, 1, bytes(enc["cipher"]))
    assert peer.reencode("pa_enc_ts", plain) == plain


def test_impacket_tgs_request_and_authenticator_decode_under_ours(peer, monkeypatch):
    s = {n: d for n, _, d in SAMPLES}
    sent = capture_impacket(monkeypatch, [])
    cipher = _enctype_table[18]
    session = Key(18, b"k" * 32)
    server = Principal("svc/host.example.test", type=constants.PrincipalNameType.NT_SRV_INST.value)
    with pytest.raises(Captured):
        kerberosv5.getKerberosTGS(server, "EXAMPLE.TEST", "127.0.0.1", s["as_rep/full"], cipher,
                                  session)
    assert len(sent) == 1
    tgs = sent[0]
    assert peer.reencode("tgs_req", tgs) == tgs
    req, _ = der_decoder.decode(tgs, asn1Spec=k.TGS_REQ())
    ap = bytes(req["padata"][0]["padata-value"])
    assert peer.reencode("ap_req", ap) == ap
    apreq, _ = der_decoder.decode(ap, asn1Spec=k.AP_REQ())
    plain = cipher.decrypt(session, 7, bytes(apreq["authenticator"]["cipher"]))
    assert peer.reencode("authenticator", plain) == plain


def test_peer_made_messages_with_unusual_but_valid_values(peer):
    """Values impacket-style code produces that our own samples do not: negative name types,
    fractional seconds in KerberosTime, large microseconds, a nonce with the top bit set."""
    auth = k.Authenticator()
    auth["authenticator-vno"] = 5
    auth["crealm"] = "EXAMPLE.TEST"
    odd = Principal("user", type=-130)
    seq_set(auth, "cname", odd.components_to_asn1)
    auth["cusec"] = 999999
    auth["ctime"] = "20260501120000.5Z"
    auth["seq-number"] = 0xFFFFFFFF
    der = der_encoder.encode(auth)
    out = peer.reencode("authenticator", der)
    # Our re-encoding drops the fraction (KerberosTime has whole seconds) and keeps the rest.
    again, _ = der_decoder.decode(out, asn1Spec=k.Authenticator())
    assert str(again["ctime"]) == "20260501120000Z"
    assert int(again["cname"]["name-type"]) == -130
    assert int(again["seq-number"]) == 0xFFFFFFFF
    assert int(again["cusec"]) == 999999
    now = datetime.datetime(2030, 1, 2, 3, 4, 5)
    ts = k.PA_ENC_TS_ENC()
    ts["patimestamp"] = now.strftime("%Y%m%d%H%M%SZ")
    ts["pausec"] = 0
    der = der_encoder.encode(ts)
    assert peer.reencode("pa_enc_ts", der) == der
