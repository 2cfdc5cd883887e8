"""TGS requests built field by field with impacket's RFC 4120 schema and crypto, for the TGS
road's suite: the AP-REQ with its authenticator checksum, additional tickets, tickets made with
a known cross-realm key, and the decoding of TGS-REPs and tickets."""
import os
import random
import sys
import time

import pytest
from pyasn1.codec.der import decoder, encoder
from pyasn1.type.univ import noValue

from impacket.krb5 import asn1 as k
from impacket.krb5 import constants
from impacket.krb5.crypto import Key, _checksum_table, _enctype_table

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "kdc"))
import kdcclient as c  # noqa: E402
from harness.realm import Realm, have_programs  # noqa: E402

REALM = "A.TEST"
TGS = "krbtgt/%s@%s" % (REALM, REALM)
SVC = ["host", "svc.a.test"]
SVC_PW = "svcpass"
CROSS_IN_PW = "cross-in"    # krbtgt/A.TEST@B.TEST
CROSS_OUT_PW = "cross-out"  # krbtgt/B.TEST@A.TEST

PRINCIPALS = {
    "user": ["-pw", "userpass"],
    "user2": ["-pw", "user2pass"],
    "user3": ["-pw", "user3pass"],
    "nofwd": ["-pw", "nofwdpass", "-attr", "0x2"],
    "host/svc.a.test": ["-pw", SVC_PW],
    "svcnosvr/x": ["-attr", "0x1000"],
    "backend/x": [],
    "svcpreauth/x": ["-attr", "0x80"],
    "nodupskey": ["-pw", "x", "-attr", "0x20"],
    "krbtgt/B.TEST@A.TEST": ["-pw", CROSS_OUT_PW],
    "krbtgt/A.TEST@B.TEST": ["-pw", CROSS_IN_PW],
}

CKSUM_OF = {18: 16, 17: 15, 23: -138}
OPT = dict(c.KDC_OPT, **{"cname-in-addl-tkt": 14})


class Kdc:
    def __init__(self, realm):
        self.realm = realm
        self.log = os.path.join(realm.dir, "kdc.log")

    @property
    def port(self):
        return self.realm.kdc_port

    def start(self):
        self.proc = self.realm.start_daemon("ticketsrvd", "-n", port=self.port,
                                            log=os.path.join(self.realm.dir, "ticketsrvd.out"))


def key_of(name_with_realm_salt, password, etype=18):
    return c.string_to_key(etype, password, name_with_realm_salt)


class Tgt:
    """A ticket with its session key, as the client holds it."""

    def __init__(self, ticket, session_key, cname, crealm):
        self.ticket = ticket
        self.key = session_key
        self.cname = cname
        self.crealm = crealm


def get_tgt(kdc, name, password, options=("forwardable",), **kw):
    comps = name.split("/")
    r = c.Reply(c.send_udp(kdc.port, c.as_req(comps, REALM, options=options, **kw)))
    assert r.error is None, r.etext
    enc = r.decrypt(c.string_to_key(18, password, REALM + "".join(comps)))
    key = Key(int(enc["key"]["keytype"]), bytes(enc["key"]["keyvalue"]))
    return Tgt(r.rep["ticket"], key, comps, REALM)


def make_ticket(server, srealm, server_key, client, crealm, transited="", flags=(1, 8, 10),
                tr_type=1, life=36000, renew=0):
    """A ticket made here with a known server key (a cross-realm TGT of another realm, say)."""
    now = int(time.time())
    session = Key(18, os.urandom(32))
    enc = k.EncTicketPart()
    enc["flags"] = constants.encodeFlags(list(flags))
    enc["key"] = noValue
    enc["key"]["keytype"] = 18
    enc["key"]["keyvalue"] = session.contents
    enc["crealm"] = crealm
    c.set_name(enc.setComponentByName("cname").getComponentByName("cname"), client)
    enc["transited"] = noValue
    enc["transited"]["tr-type"] = tr_type
    enc["transited"]["contents"] = transited.encode()
    enc["authtime"] = c.kerberos_time(now)
    enc["endtime"] = c.kerberos_time(now + life)
    if renew:
        enc["renew-till"] = c.kerberos_time(now + renew)
    cipher = _enctype_table[server_key.enctype].encrypt(server_key, 2, encoder.encode(enc), None)
    t = k.Ticket()
    t["tkt-vno"] = 5
    t["realm"] = srealm
    c.set_name(t.setComponentByName("sname").getComponentByName("sname"), server, 2)
    t["enc-part"] = noValue
    t["enc-part"]["etype"] = server_key.enctype
    t["enc-part"]["kvno"] = 1
    t["enc-part"]["cipher"] = cipher
    return Tgt(t, session, client, crealm)


def inner_of_explicit_tag(der):
    """The element inside an explicit context tag (the KDC-REQ-BODY inside [4])."""
    if der[0] & 0xE0 != 0xA0:
        return der
    n = der[1]
    start = 2 if n < 0x80 else 2 + (n & 0x7F)
    return der[start:]


def fill_ticket(target, tkt):
    """Copies a ticket into a ticket field of another tagging."""
    for name in ("tkt-vno", "realm", "sname", "enc-part"):
        target[name] = tkt[name]


def tgs_req(tgt, server, srealm=REALM, name_type=2, options=("forwardable",), etypes=(18, 17),
            till=None, rtime=None, from_time=None, additional=(), cksum=True, subkey=None,
            nonce=None, ap_options=(), enc_authdata=None):
    """enc_authdata: (key, key usage, DER of the AuthorizationData) for enc-authorization-data."""
    req = k.TGS_REQ()
    req["pvno"] = 5
    req["msg-type"] = 12
    body = req.setComponentByName("req-body").getComponentByName("req-body")
    body["kdc-options"] = constants.encodeFlags([OPT[o] for o in options])
    body["realm"] = srealm
    c.set_name(body.setComponentByName("sname").getComponentByName("sname"), server, name_type)
    if from_time is not None:
        body["from"] = c.kerberos_time(from_time)
    body["till"] = c.kerberos_time(till if till is not None else int(time.time()) + 36000)
    if rtime is not None:
        body["rtime"] = c.kerberos_time(rtime)
    body["nonce"] = nonce if nonce is not None else random.getrandbits(31)
    et = body.setComponentByName("etype").getComponentByName("etype")
    for i, e in enumerate(etypes):
        et.setComponentByPosition(i, e)
    if additional:
        at = body.setComponentByName("additional-tickets").getComponentByName(
            "additional-tickets")
        for i, t in enumerate(additional):
            at.setComponentByPosition(i)
            fill_ticket(at.getComponentByPosition(i), t)
    if enc_authdata is not None:
        ad_key, usage, ad_der = enc_authdata
        body["enc-authorization-data"] = noValue
        body["enc-authorization-data"]["etype"] = ad_key.enctype
        body["enc-authorization-data"]["cipher"] = _enctype_table[ad_key.enctype].encrypt(
            ad_key, usage, ad_der, None)
    body_der = inner_of_explicit_tag(encoder.encode(body))

    auth = k.Authenticator()
    auth["authenticator-vno"] = 5
    auth["crealm"] = tgt.crealm
    c.set_name(auth.setComponentByName("cname").getComponentByName("cname"), tgt.cname)
    if cksum:
        ct = CKSUM_OF[tgt.key.enctype]
        auth["cksum"] = noValue
        auth["cksum"]["cksumtype"] = ct
        auth["cksum"]["checksum"] = _checksum_table[ct].checksum(tgt.key, 6, body_der)
    now = time.time()
    auth["cusec"] = int((now % 1) * 1000000)
    auth["ctime"] = c.kerberos_time(int(now))
    if subkey is not None:
        auth["subkey"] = noValue
        auth["subkey"]["keytype"] = subkey.enctype
        auth["subkey"]["keyvalue"] = subkey.contents
    enc_auth = _enctype_table[tgt.key.enctype].encrypt(tgt.key, 7, encoder.encode(auth), None)

    ap = k.AP_REQ()
    ap["pvno"] = 5
    ap["msg-type"] = 14
    ap["ap-options"] = constants.encodeFlags(list(ap_options))
    fill_ticket(ap.setComponentByName("ticket").getComponentByName("ticket"), tgt.ticket)
    ap["authenticator"] = noValue
    ap["authenticator"]["etype"] = tgt.key.enctype
    ap["authenticator"]["cipher"] = enc_auth

    pal = req.setComponentByName("padata").getComponentByName("padata")
    pa = k.PA_DATA()
    pa["padata-type"] = 1
    pa["padata-value"] = encoder.encode(ap)
    pal.setComponentByPosition(0, pa)
    return encoder.encode(req)


class TgsReply:
    """A decoded TGS-REP or KRB-ERROR."""

    def __init__(self, data):
        self.data = data
        if (data[0] & ~0x20) == 0x4D:
            self.rep = decoder.decode(data, asn1Spec=k.TGS_REP())[0]
            self.error = None
        else:
            assert (data[0] & ~0x20) == 0x5E, data[:4]
            self.rep = None
            self.error = decoder.decode(data, asn1Spec=k.KRB_ERROR())[0]

    @property
    def code(self):
        return int(self.error["error-code"]) if self.error is not None else 0

    @property
    def etext(self):
        if self.error is None or not self.error["e-text"].hasValue():
            return None
        return str(self.error["e-text"])

    def decrypt(self, key, usage=8):
        cipher = bytes(self.rep["enc-part"]["cipher"])
        plain = _enctype_table[int(self.rep["enc-part"]["etype"])].decrypt(key, usage, cipher)
        return decoder.decode(plain, asn1Spec=k.EncTGSRepPart())[0]

    def ticket_part(self, key):
        cipher = bytes(self.rep["ticket"]["enc-part"]["cipher"])
        plain = _enctype_table[key.enctype].decrypt(key, 2, cipher)
        return decoder.decode(plain, asn1Spec=k.EncTicketPart())[0]

    def as_tgt(self, key, usage=8):
        enc = self.decrypt(key, usage)
        skey = Key(int(enc["key"]["keytype"]), bytes(enc["key"]["keyvalue"]))
        return Tgt(self.rep["ticket"], skey, [str(x) for x in self.rep["cname"]["name-string"]],
                   str(self.rep["crealm"]))


def ask(kdc, *args, **kw):
    return TgsReply(c.send_udp(kdc.port, tgs_req(*args, **kw)))


def names(pn):
    return [str(x) for x in pn["name-string"]]


def flag(flags, name):
    bits = {"forwardable": 1, "forwarded": 2, "proxiable": 3, "may-postdate": 5, "postdated": 6,
            "invalid": 7, "renewable": 8, "initial": 9, "pre-authent": 10,
            "transited-policy-checked": 12, "ok-as-delegate": 13, "enc-pa-rep": 15}
    s = str(flags.asBinary())
    return len(s) > bits[name] and s[bits[name]] == "1"


def log_line(kdc, needle):
    return c.wait_for_log(kdc.log, needle)[-1]


@pytest.fixture(scope="module")
def tgs_kdc(tmp_path_factory):
    """A.TEST with services, users, cross-realm keys towards B.TEST and from B.TEST, a
    domain-to-realm mapping of .b.test to B.TEST and a path C.TEST -> B.TEST -> A.TEST."""
    if not have_programs("ticketsrvd", "kdc_test_realm"):
        pytest.skip("ticketsrvd or its realm helper is not built")
    r = Realm(tmp_path_factory.mktemp("tgs") / "realm", name=REALM)
    r.write_config(libdefaults_extra="    permitted_enctypes = DEFAULT rc4\n")
    with open(r.config, "a") as f:
        f.write("    .b.test = B.TEST\n"
                "\n[capaths]\n"
                "    C.TEST = {\n"
                "        A.TEST = B.TEST\n"
                "    }\n")
    r.create_database(PRINCIPALS)
    kdc = Kdc(r)
    kdc.start()
    yield kdc
    r.stop()
