"""Ticket-granting keys changed in the database while the KDC runs: the next request already
uses the new key, even when the key version stays the same, for the realm's own
ticket-granting service and for a cross-realm key."""
import tgs_helpers as h
from tgs_helpers import tgs_kdc  # noqa: F401  (the suite's KDC fixture)

TGS_KEYS = "aes256-cts:normal aes128-cts:normal rc4-hmac:normal"


def rekey(kdc, name, password, *extra):
    kdc.realm.run("kdc_test_realm", "add", name, "-pw", password, *extra)


def ticket_part(ticket, key):
    cipher = bytes(ticket["enc-part"]["cipher"])
    plain = h._enctype_table[key.enctype].decrypt(key, 2, cipher)
    return h.decoder.decode(plain, asn1Spec=h.k.EncTicketPart())[0]


def test_rekeyed_local_tgs_key_is_used_at_once(tgs_kdc):
    old_tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    assert h.ask(tgs_kdc, old_tgt, h.SVC).error is None

    # New keys at the same key version.
    rekey(tgs_kdc, h.TGS, "new-tgs-key", "-e", TGS_KEYS)
    r = h.ask(tgs_kdc, old_tgt, h.SVC)
    assert r.code == 31 and r.etext == "PROCESS_TGS"

    # A new ticket-granting ticket is under the new key, and it is accepted.
    new_tgt = h.get_tgt(tgs_kdc, "user", "userpass")
    assert int(new_tgt.ticket["enc-part"]["kvno"]) == 1
    new_key = h.key_of(h.REALM + "krbtgt" + h.REALM, "new-tgs-key")
    assert h.names(ticket_part(new_tgt.ticket, new_key)["cname"]) == ["user"]
    r = h.ask(tgs_kdc, new_tgt, h.SVC)
    assert r.error is None, r.etext


def test_rekeyed_cross_realm_key_is_used_at_once(tgs_kdc):
    old_key = h.key_of("B.TEST" + "krbtgt" + h.REALM, h.CROSS_IN_PW)
    new_key = h.key_of("B.TEST" + "krbtgt" + h.REALM, "cross-in-2")

    def ask_with(key):
        tgt = h.make_ticket(["krbtgt", h.REALM], "B.TEST", key, ["carol"], "C.TEST")
        return h.ask(tgs_kdc, tgt, h.SVC)

    assert ask_with(old_key).error is None
    rekey(tgs_kdc, "krbtgt/A.TEST@B.TEST", "cross-in-2")
    r = ask_with(old_key)
    assert r.code == 31 and r.etext == "PROCESS_TGS"
    r = ask_with(new_key)
    assert r.error is None, r.etext
    # And back again.
    rekey(tgs_kdc, "krbtgt/A.TEST@B.TEST", h.CROSS_IN_PW)
    assert ask_with(old_key).error is None
    assert ask_with(new_key).code == 31
