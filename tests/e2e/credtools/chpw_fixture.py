"""A password-change server for the tests, written on impacket's ASN.1 types and ciphers.

It speaks the RFC 3244 framing (version 1 requests) over UDP and TCP on a loopback port:
reads the AP-REQ with the service key of regctl/changepw derived from its password, decrypts
the KRB-PRIV that carries the new password, and answers with an AP-REP and a KRB-PRIV holding
the result code and text the test chose. Every password it received is kept in `received` (a retransmitted request appears twice), the transport of each request in
`transports`.
"""

import random
import socket
import struct
import threading
import time
import traceback

from pyasn1.codec.der import decoder, encoder

from impacket.krb5.asn1 import (AP_REP, AP_REQ, KRB_ERROR, KRB_PRIV, Authenticator, EncAPRepPart,
                                EncKrbPrivPart, EncTicketPart)
from impacket.krb5.crypto import Key, _enctype_table

USAGE_TICKET, USAGE_AUTHENTICATOR, USAGE_AP_REP, USAGE_PRIV = 2, 11, 12, 13


def kerberos_time(t):
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t))


class ChpwServer:
    def __init__(self, realm, password, port, host="127.0.0.1", service=("regctl", "changepw")):
        self.realm = realm
        self.password = password
        self.salt = realm + "".join(service)
        self.host = host
        self.port = port
        self.result = (0, b"")
        # With as_error the result travels in the e-data of a KRB-ERROR, without an AP-REP.
        self.as_error = False
        self.received = []
        self.transports = []
        self.errors = []
        self._stop = threading.Event()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((host, port))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((host, port))
        self.tcp.listen(8)
        self.threads = [threading.Thread(target=self._serve_udp, daemon=True),
                        threading.Thread(target=self._serve_tcp, daemon=True)]
        for t in self.threads:
            t.start()

    def stop(self):
        self._stop.set()
        for s in (self.udp, self.tcp):
            try:
                s.close()
            except OSError:
                pass

    # ---- transports ----

    def _serve_udp(self):
        self.udp.settimeout(0.2)
        while not self._stop.is_set():
            try:
                data, peer = self.udp.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.transports.append("udp")
            reply = self._answer(data)
            if reply is not None:
                self.udp.sendto(reply, peer)

    def _serve_tcp(self):
        self.tcp.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                try:
                    head = self._recv_exact(conn, 4)
                    (n,) = struct.unpack(">I", head)
                    self.transports.append("tcp")
                    reply = self._answer(self._recv_exact(conn, n))
                    if reply is not None:
                        conn.sendall(struct.pack(">I", len(reply)) + reply)
                except (OSError, ValueError):
                    pass

    @staticmethod
    def _recv_exact(conn, n):
        buf = b""
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            if not chunk:
                raise ValueError("short read")
            buf += chunk
        return buf

    # ---- the exchange ----

    def _service_key(self, etype):
        e = _enctype_table[etype]
        return e.string_to_key(self.password, self.salt.encode(), None)

    def _answer(self, data):
        try:
            return self._process(data)
        except Exception:  # kept for the test to show
            self.errors.append(traceback.format_exc())
            return None

    def _process(self, data):
        length, version, aplen = struct.unpack(">HHH", data[:6])
        if length != len(data) or version != 1:
            raise ValueError("bad header %d %d %d" % (length, version, len(data)))
        apreq = decoder.decode(data[6:6 + aplen], asn1Spec=AP_REQ())[0]
        priv = decoder.decode(data[6 + aplen:], asn1Spec=KRB_PRIV())[0]

        tkt = apreq["ticket"]
        etype = int(tkt["enc-part"]["etype"])
        skey = self._service_key(etype)
        enc_tkt = decoder.decode(
            _enctype_table[etype].decrypt(skey, USAGE_TICKET, bytes(tkt["enc-part"]["cipher"])),
            asn1Spec=EncTicketPart())[0]
        session = Key(int(enc_tkt["key"]["keytype"]), bytes(enc_tkt["key"]["keyvalue"]))
        auth = decoder.decode(
            _enctype_table[session.enctype].decrypt(session, USAGE_AUTHENTICATOR,
                                                    bytes(apreq["authenticator"]["cipher"])),
            asn1Spec=Authenticator())[0]
        subkey = session
        if auth["subkey"].hasValue():
            subkey = Key(int(auth["subkey"]["keytype"]), bytes(auth["subkey"]["keyvalue"]))

        part = decoder.decode(
            _enctype_table[subkey.enctype].decrypt(subkey, USAGE_PRIV,
                                                   bytes(priv["enc-part"]["cipher"])),
            asn1Spec=EncKrbPrivPart())[0]
        self.received.append(bytes(part["user-data"]))
        if self.as_error:
            return self._error_reply()

        seq = random.randrange(1, 1 << 30)
        rep_part = EncAPRepPart()
        rep_part["ctime"] = str(auth["ctime"])
        rep_part["cusec"] = int(auth["cusec"])
        rep_part["seq-number"] = seq
        aprep = AP_REP()
        aprep["pvno"] = 5
        aprep["msg-type"] = 15
        aprep["enc-part"]["etype"] = session.enctype
        aprep["enc-part"]["cipher"] = _enctype_table[session.enctype].encrypt(
            session, USAGE_AP_REP, encoder.encode(rep_part), None)
        aprep_der = encoder.encode(aprep)

        code, text = self.result
        out = EncKrbPrivPart()
        out["user-data"] = struct.pack(">H", code) + text
        now = time.time()
        out["timestamp"] = kerberos_time(now)
        out["cusec"] = int((now % 1) * 1e6)
        out["seq-number"] = seq
        out["s-address"]["addr-type"] = 2
        out["s-address"]["address"] = socket.inet_aton(self.host)
        rpriv = KRB_PRIV()
        rpriv["pvno"] = 5
        rpriv["msg-type"] = 21
        rpriv["enc-part"]["etype"] = subkey.enctype
        rpriv["enc-part"]["cipher"] = _enctype_table[subkey.enctype].encrypt(
            subkey, USAGE_PRIV, encoder.encode(out), None)
        rpriv_der = encoder.encode(rpriv)
        return struct.pack(">HHH", 6 + len(aprep_der) + len(rpriv_der), 1,
                           len(aprep_der)) + aprep_der + rpriv_der

    def _error_reply(self):
        code, text = self.result
        now = time.time()
        err = KRB_ERROR()
        err["pvno"] = 5
        err["msg-type"] = 30
        err["stime"] = kerberos_time(now)
        err["susec"] = int((now % 1) * 1e6)
        err["error-code"] = 60
        err["realm"] = self.realm
        err["sname"]["name-type"] = 2
        err["sname"]["name-string"][0] = "regctl"
        err["sname"]["name-string"][1] = "changepw"
        err["e-data"] = struct.pack(">H", code) + text
        der = encoder.encode(err)
        return struct.pack(">HHH", 6 + len(der), 1, 0) + der
