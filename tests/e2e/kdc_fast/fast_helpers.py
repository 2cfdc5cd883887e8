"""Armored (FAST) AS and TGS requests built field by field for the KDC's FAST suite, with the
armored records declared here on top of impacket's RFC 4120 schema and its KRB-FX-CF2."""
import os
import random
import sys
import time

from pyasn1.codec.der import decoder, encoder
from pyasn1.type import namedtype, tag, univ
from pyasn1.type.univ import noValue

from impacket.krb5 import asn1 as k
from impacket.krb5 import constants
from impacket.krb5.crypto import Key, _checksum_table, _enctype_table, cf2

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "kdc"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "kdc_tgs"))
import kdcclient as c  # noqa: E402
import tgs_helpers as t  # noqa: E402

seq = k._sequence_component
opt = k._sequence_optional_component

PA_TGS_REQ = 1
PA_ENC_TIMESTAMP = 2
PA_FX_COOKIE = 133
PA_FX_FAST = 136
PA_FX_ERROR = 137
PA_ENCRYPTED_CHALLENGE = 138
CKSUM_OF = {18: 16, 17: 15}


class KrbFastArmor(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("armor-type", 0, k.Int32()),
        seq("armor-value", 1, univ.OctetString()))


class KrbFastArmoredReq(univ.Sequence):
    componentType = namedtype.NamedTypes(
        opt("armor", 0, KrbFastArmor()),
        seq("req-checksum", 1, k.Checksum()),
        seq("enc-fast-req", 2, k.EncryptedData()))


class PaFxFastRequest(univ.Choice):
    componentType = namedtype.NamedTypes(seq("armored-data", 0, KrbFastArmoredReq()))


class KrbFastReq(univ.Sequence):
    componentType = namedtype.NamedTypes(
        seq("fast-options", 0, k.KerberosFlags()),
        seq("padata", 1, univ.SequenceOf(componentType=k.PA_DATA())),
        seq("req-body", 2, k.KDC_REQ_BODY()))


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


class KrbFastArmoredRep(univ.Sequence):
    componentType = namedtype.NamedTypes(seq("enc-fast-rep", 0, k.EncryptedData()))


class PaFxFastReply(univ.Choice):
    componentType = namedtype.NamedTypes(seq("armored-data", 0, KrbFastArmoredRep()))


def fast_options(value):
    """FastOptions as a 32-bit value, bit 0 the most significant."""
    return constants.encodeFlags([i for i in range(32) if value & (1 << (31 - i))])


def encrypt(key, usage, plain):
    ed = k.EncryptedData()
    ed["etype"] = key.enctype
    ed["cipher"] = _enctype_table[key.enctype].encrypt(key, usage, plain, None)
    return ed


def decrypt(key, usage, ed):
    return _enctype_table[int(ed["etype"])].decrypt(key, usage, bytes(ed["cipher"]))


def new_subkey(enctype=18):
    return Key(enctype, os.urandom(32 if enctype == 18 else 16))


def armor_ap_req(tgt, subkey):
    """An AP-REQ for the armor TGT whose authenticator carries `subkey`; and the armor key."""
    auth = k.Authenticator()
    auth["authenticator-vno"] = 5
    auth["crealm"] = tgt.crealm
    c.set_name(auth.setComponentByName("cname").getComponentByName("cname"), tgt.cname)
    now = time.time()
    auth["cusec"] = int((now % 1) * 1000000)
    auth["ctime"] = c.kerberos_time(int(now))
    if subkey is not None:
        auth["subkey"] = noValue
        auth["subkey"]["keytype"] = subkey.enctype
        auth["subkey"]["keyvalue"] = subkey.contents
    ap = k.AP_REQ()
    ap["pvno"] = 5
    ap["msg-type"] = 14
    ap["ap-options"] = constants.encodeFlags([])
    t.fill_ticket(ap.setComponentByName("ticket").getComponentByName("ticket"), tgt.ticket)
    ap["authenticator"] = noValue
    ap["authenticator"]["etype"] = tgt.key.enctype
    ap["authenticator"]["cipher"] = _enctype_table[tgt.key.enctype].encrypt(
        tgt.key, 11, encoder.encode(auth), None)
    armor_key = None
    if subkey is not None:
        armor_key = cf2(subkey.enctype, subkey, tgt.key, b"subkeyarmor", b"ticketarmor")
    return encoder.encode(ap), armor_key


def pa(type_, value):
    p = k.PA_DATA()
    p["padata-type"] = type_
    p["padata-value"] = value
    return p


def fast_padata(armor_key, checksummed, inner_padata, body, options=0, armor=None,
                cksum_type=None, cksum_key=None):
    """The PA-FX-FAST-REQUEST element's bytes wrapping `inner_padata` and `body` (a
    KDC-REQ-BODY record)."""
    fr = KrbFastReq()
    fr["fast-options"] = fast_options(options)
    pl = fr.setComponentByName("padata").getComponentByName("padata")
    for i, (ty, v) in enumerate(inner_padata):
        pl.setComponentByPosition(i, pa(ty, v))
    rb = fr.setComponentByName("req-body").getComponentByName("req-body")
    for name, _ in body.items():
        if body[name].hasValue():
            rb[name] = body[name]
    ar = PaFxFastRequest()
    arm = ar.setComponentByName("armored-data").getComponentByName("armored-data")
    if armor is not None:
        arm["armor"] = noValue
        arm["armor"]["armor-type"] = armor[0]
        arm["armor"]["armor-value"] = armor[1]
    ct = cksum_type if cksum_type is not None else CKSUM_OF[armor_key.enctype]
    ck_key = cksum_key if cksum_key is not None else armor_key
    arm["req-checksum"] = noValue
    arm["req-checksum"]["cksumtype"] = ct
    arm["req-checksum"]["checksum"] = _checksum_table[ct].checksum(ck_key, 50, checksummed)
    ed = encrypt(armor_key, 51, encoder.encode(fr))
    arm["enc-fast-req"] = noValue
    arm["enc-fast-req"]["etype"] = ed["etype"]
    arm["enc-fast-req"]["cipher"] = ed["cipher"]
    return encoder.encode(ar)


def armored_as_req(armor_tgt, client, realm, inner_padata=(), options=0, armor_type=1,
                   with_armor=True, subkey=None, server=None, nonce=None):
    """An armored AS-REQ; returns (bytes, armor key, nonce)."""
    nonce = nonce if nonce is not None else random.getrandbits(31)
    outer = decoder.decode(c.as_req(client, realm, server=server, nonce=nonce),
                           asn1Spec=k.AS_REQ())[0]
    body = outer["req-body"]
    body_der = t.inner_of_explicit_tag(encoder.encode(body))
    sk = subkey if subkey is not None else new_subkey()
    apreq, armor_key = armor_ap_req(armor_tgt, sk)
    value = fast_padata(armor_key, body_der, inner_padata, body, options=options,
                        armor=(armor_type, apreq) if with_armor else None)
    pal = outer.setComponentByName("padata").getComponentByName("padata")
    pal.setComponentByPosition(0, pa(PA_FX_FAST, value))
    return encoder.encode(outer), armor_key, nonce


def fast_response(padata, armor_key):
    """The decrypted KrbFastResponse of the PA-FX-FAST among `padata` (None when absent)."""
    for p in padata:
        if int(p["padata-type"]) != PA_FX_FAST:
            continue
        rep = decoder.decode(bytes(p["padata-value"]), asn1Spec=PaFxFastReply())[0]
        ed = rep["armored-data"]["enc-fast-rep"]
        return decoder.decode(decrypt(armor_key, 52, ed), asn1Spec=KrbFastResponse())[0]
    return None


def error_padata(err):
    """The METHOD-DATA of a KRB-ERROR's e-data."""
    if not err["e-data"].hasValue():
        return []
    return list(decoder.decode(bytes(err["e-data"]), asn1Spec=k.METHOD_DATA())[0])


def strengthened(resp, reply_key):
    sk = resp["strengthen-key"]
    skey = Key(int(sk["keytype"]), bytes(sk["keyvalue"]))
    return cf2(reply_key.enctype, skey, reply_key, b"strengthenkey", b"replykey")


def armored_tgs_req(tgt, server, subkey, inner_padata=(), options=0, armor=None,
                    kdc_options=("forwardable",), additional=(), outer_server=None):
    """A TGS-REQ whose authenticator carries `subkey` (the implicit armor) and whose real
    request travels in PA-FX-FAST. Returns (bytes, armor key, nonce)."""
    nonce = random.getrandbits(31)
    outer_der = t.tgs_req(tgt, outer_server or server, options=kdc_options, subkey=subkey,
                          nonce=nonce, additional=additional)
    outer = decoder.decode(outer_der, asn1Spec=k.TGS_REQ())[0]
    inner_der = t.tgs_req(tgt, server, options=kdc_options, subkey=subkey, nonce=nonce,
                          additional=additional)
    inner = decoder.decode(inner_der, asn1Spec=k.TGS_REQ())[0]
    apreq = bytes(outer["padata"][0]["padata-value"])
    armor_key = cf2(subkey.enctype, subkey, tgt.key, b"subkeyarmor", b"ticketarmor")
    value = fast_padata(armor_key, apreq, inner_padata, inner["req-body"], options=options,
                        armor=armor)
    outer["padata"].setComponentByPosition(1, pa(PA_FX_FAST, value))
    return encoder.encode(outer), armor_key, nonce
