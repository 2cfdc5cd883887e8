"""A small AS client for the KDC suites, built on the RFC 4120 pyasn1 module that impacket ships
and on impacket's Kerberos crypto: it builds AS-REQs field by field, sends them over UDP or TCP
and decodes AS-REPs and KRB-ERRORs."""
import datetime
import os
import random
import signal
import socket
import struct
import subprocess
import time

from pyasn1.codec.der import decoder, encoder

from impacket.krb5 import asn1 as k
from impacket.krb5 import constants
from impacket.krb5.crypto import Key, _enctype_table

AES256 = 18
AES128 = 17
RC4 = 23

KDC_OPT = {
    "forwardable": 1, "forwarded": 2, "proxiable": 3, "proxy": 4, "allow-postdate": 5,
    "postdated": 6, "renewable": 8, "canonicalize": 15, "request-anonymous": 16,
    "renewable-ok": 27, "enc-tkt-in-skey": 28, "renew": 30, "validate": 31,
}

TKT_FLG_BITS = {"forwardable": 1, "proxiable": 3, "renewable": 8, "initial": 9, "pre-authent": 10,
                "enc-pa-rep": 15}


def kerberos_time(t):
    return datetime.datetime.utcfromtimestamp(t).strftime("%Y%m%d%H%M%SZ")


def parse_time(s):
    return int(datetime.datetime.strptime(str(s), "%Y%m%d%H%M%SZ").replace(
        tzinfo=datetime.timezone.utc).timestamp())


def set_name(comp, names, name_type=1):
    comp["name-type"] = name_type
    seq = comp.setComponentByName("name-string").getComponentByName("name-string")
    for i, n in enumerate(names):
        seq.setComponentByPosition(i, n)


def bit_set(flags, n):
    s = str(flags.asBinary()) if hasattr(flags, "asBinary") else ""
    return len(s) > n and s[n] == "1"


def string_to_key(etype, password, salt):
    return _enctype_table[etype].string_to_key(password, salt, None)


def enc_timestamp(key, when=None):
    """PA-ENC-TIMESTAMP contents for the given key."""
    now = time.time() if when is None else when
    ts = k.PA_ENC_TS_ENC()
    ts["patimestamp"] = kerberos_time(int(now))
    ts["pausec"] = int((now % 1) * 1000000)
    plain = encoder.encode(ts)
    cipher = _enctype_table[key.enctype].encrypt(key, 1, plain, None)
    ed = k.EncryptedData()
    ed["etype"] = key.enctype
    ed["cipher"] = cipher
    return encoder.encode(ed)


def as_req(client, realm, server=None, etypes=(AES256, AES128), options=("forwardable",),
           padata=(), till=None, rtime=None, nonce=None, from_time=None, msg_type=10):
    """DER bytes of an AS-REQ. client and server are lists of name components; server=() leaves
    sname out."""
    req = k.AS_REQ()
    req["pvno"] = 5
    req["msg-type"] = msg_type
    if padata:
        pal = req.setComponentByName("padata").getComponentByName("padata")
        for i, (t, v) in enumerate(padata):
            pa = k.PA_DATA()
            pa["padata-type"] = t
            pa["padata-value"] = v
            pal.setComponentByPosition(i, pa)
    body = req.setComponentByName("req-body").getComponentByName("req-body")
    body["kdc-options"] = constants.encodeFlags([KDC_OPT[o] for o in options])
    if client is not None:
        set_name(body.setComponentByName("cname").getComponentByName("cname"), client)
    body["realm"] = realm
    if server is None:
        server = ["krbtgt", realm]
    if server != ():
        set_name(body.setComponentByName("sname").getComponentByName("sname"), server, 2)
    if from_time is not None:
        body["from"] = kerberos_time(from_time)
    body["till"] = kerberos_time(till if till is not None else int(time.time()) + 36000)
    if rtime is not None:
        body["rtime"] = kerberos_time(rtime)
    body["nonce"] = nonce if nonce is not None else random.getrandbits(31)
    et = body.setComponentByName("etype").getComponentByName("etype")
    for i, e in enumerate(etypes):
        et.setComponentByPosition(i, e)
    return encoder.encode(req)


def send_udp(port, data, host="127.0.0.1", timeout=10.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(data, (host, port))
        return s.recv(70000)


def send_tcp(port, data, host="127.0.0.1", timeout=10.0):
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(struct.pack("!I", len(data)) + data)
        hdr = b""
        while len(hdr) < 4:
            chunk = s.recv(4 - len(hdr))
            if not chunk:
                raise EOFError("connection closed")
            hdr += chunk
        n = struct.unpack("!I", hdr)[0]
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            if not chunk:
                raise EOFError("connection closed")
            out += chunk
        return out


class Reply:
    """A decoded AS-REP or KRB-ERROR."""

    def __init__(self, data):
        self.data = data
        tagbyte = data[0] & ~0x20
        if tagbyte == 0x4B:
            self.rep = decoder.decode(data, asn1Spec=k.AS_REP())[0]
            self.error = None
        elif tagbyte == 0x5E:
            self.rep = None
            self.error = decoder.decode(data, asn1Spec=k.KRB_ERROR())[0]
        else:
            raise AssertionError("neither AS-REP nor KRB-ERROR: %r" % data[:4])

    @property
    def code(self):
        return int(self.error["error-code"]) if self.error is not None else 0

    @property
    def etext(self):
        if self.error is None or not self.error["e-text"].hasValue():
            return None
        return str(self.error["e-text"])

    def method_data(self):
        """The e-data as a list of (type, bytes)."""
        md = decoder.decode(bytes(self.error["e-data"]), asn1Spec=k.METHOD_DATA())[0]
        return [(int(p["padata-type"]), bytes(p["padata-value"])) for p in md]

    def padata(self):
        if self.rep is None or not self.rep["padata"].hasValue():
            return []
        return [(int(p["padata-type"]), bytes(p["padata-value"])) for p in self.rep["padata"]]

    def plaintext(self, key):
        cipher = bytes(self.rep["enc-part"]["cipher"])
        return _enctype_table[int(self.rep["enc-part"]["etype"])].decrypt(key, 3, cipher)

    def decrypt(self, key):
        plain = self.plaintext(key)
        try:
            return decoder.decode(plain, asn1Spec=k.EncASRepPart())[0]
        except Exception:
            return decoder.decode(plain, asn1Spec=k.EncTGSRepPart())[0]


def enc_padata_types(plain):
    """The pa-data types of field [12] (encrypted-pa-data, RFC 6806) of an EncASRepPart."""
    enc = decoder.decode(plain, asn1Spec=k.EncASRepPart())[0]
    if not enc["encrypted_pa_data"].hasValue():
        return []
    return [int(p["padata-type"]) for p in enc["encrypted_pa_data"]]


def etype_info2(data):
    info = decoder.decode(data, asn1Spec=k.ETYPE_INFO2())[0]
    out = []
    for e in info:
        salt = str(e["salt"]) if e["salt"].hasValue() else None
        out.append((int(e["etype"]), salt))
    return out


def log_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def wait_for_log(path, needle, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = [l for l in log_lines(path) if needle in l]
        if lines:
            return lines
        time.sleep(0.05)
    raise AssertionError("no log line with %r in %s:\n%s" % (needle, path,
                                                            "\n".join(log_lines(path))))


def wait_for_children(pid, count, timeout=20.0):
    """Waits (up to timeout) until pid has count children; returns them."""
    deadline = time.monotonic() + timeout
    while len(children_of(pid)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return children_of(pid)


def children_of(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True,
                         text=True).stdout
    return [int(x) for x in out.split()]
