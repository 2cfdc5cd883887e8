"""Our AS client's requests, read by impacket: the AS-REQ before and after pre-authentication,
and the encrypted timestamp decrypted with impacket's own crypto."""
import datetime
import os
import socket
import subprocess
import tempfile
import threading

from pyasn1.codec.der import decoder, encoder
from pyasn1.type.univ import noValue

from impacket.krb5 import asn1 as k
from impacket.krb5.crypto import _enctype_table

BUILD = os.environ.get("RIV5_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
PROBE = os.path.join(BUILD, "bin", "asn1_client_probe")


def krb_error(code, realm, e_data=None):
    err = k.KRB_ERROR()
    err["pvno"] = 5
    err["msg-type"] = 30
    err["stime"] = datetime.datetime.utcnow().strftime("%Y%m%d%H%M%SZ")
    err["susec"] = 0
    err["error-code"] = code
    err["realm"] = realm
    err["sname"] = noValue
    err["sname"]["name-type"] = 2
    err["sname"]["name-string"][0] = "krbtgt"
    err["sname"]["name-string"][1] = realm
    if e_data is not None:
        err["e-data"] = e_data
    return encoder.encode(err)


def preauth_required(realm, salt):
    info = k.ETYPE_INFO2()
    info[0] = noValue
    info[0]["etype"] = 18
    info[0]["salt"] = salt
    md = k.METHOD_DATA()
    md[0] = noValue
    md[0]["padata-type"] = 19
    md[0]["padata-value"] = encoder.encode(info)
    md[1] = noValue
    md[1]["padata-type"] = 2
    md[1]["padata-value"] = b""
    return krb_error(25, realm, encoder.encode(md))


def test_as_requests_and_encrypted_timestamp():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(30)
    port = sock.getsockname()[1]
    seen = []

    def kdc():
        for reply in (preauth_required("EXAMPLE.TEST", "EXAMPLE.TESTuser"),
                      krb_error(6, "EXAMPLE.TEST")):
            data, peer = sock.recvfrom(65536)
            seen.append(data)
            sock.sendto(reply, peer)

    t = threading.Thread(target=kdc)
    t.start()
    with tempfile.TemporaryDirectory() as d:
        conf = os.path.join(d, "riv5.conf")
        with open(conf, "w") as f:
            f.write("[libdefaults]\n default_realm = EXAMPLE.TEST\n"
                    "[realms]\n EXAMPLE.TEST = {\n  kdc = 127.0.0.1:%d\n }\n" % port)
        env = dict(os.environ, RIV5_CONFIG=conf)
        out = subprocess.run([PROBE, "user@EXAMPLE.TEST", "password"], env=env,
                             capture_output=True, text=True, timeout=60)
    t.join(timeout=30)
    sock.close()
    assert len(seen) == 2
    # -1765328384 + 6: the KDC's answer is handed back as the library code.
    assert out.stdout.strip() == str(-1765328384 + 6)

    first, rest = decoder.decode(seen[0], asn1Spec=k.AS_REQ())
    assert rest == b"" and encoder.encode(first) == seen[0]
    body = first["req-body"]
    assert str(body["realm"]) == "EXAMPLE.TEST"
    assert [str(c) for c in body["cname"]["name-string"]] == ["user"]
    assert [str(c) for c in body["sname"]["name-string"]] == ["krbtgt", "EXAMPLE.TEST"]
    assert 18 in [int(e) for e in body["etype"]]
    assert [int(p["padata-type"]) for p in first["padata"]] == [149]

    second, _ = decoder.decode(seen[1], asn1Spec=k.AS_REQ())
    types = [int(p["padata-type"]) for p in second["padata"]]
    assert types == [2, 149]
    enc, _ = decoder.decode(bytes(second["padata"][0]["padata-value"]), asn1Spec=k.EncryptedData())
    cipher = _enctype_table[int(enc["etype"])]
    key = cipher.string_to_key("password", b"EXAMPLE.TESTuser", None)
    plain = cipher.decrypt(key, 1, bytes(enc["cipher"]))
    ts, _ = decoder.decode(plain, asn1Spec=k.PA_ENC_TS_ENC())
    when = datetime.datetime.strptime(str(ts["patimestamp"]), "%Y%m%d%H%M%SZ")
    assert abs((when - datetime.datetime.utcnow()).total_seconds()) < 300
