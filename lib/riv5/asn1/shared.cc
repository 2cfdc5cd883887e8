// Codecs of the structures shared by several messages: PrincipalName and Realm, HostAddress,
// EncryptionKey, Checksum, EncryptedData, PA-DATA, AuthorizationData, LastReq,
// TransitedEncoding and Ticket.
#include <cerrno>

#include "prim.h"

namespace riv5::asn1 {

// ---- Principals ---------------------------------------------------------------------------

riv5_error_code dec_principal_name(const Element &e, riv5_principal p) {
    // Fills the type and components of a principal the caller owns. On failure the components
    // decoded so far stay in p, and the caller releases them, as dec_principal does.
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_int32(el, &p->type));
    RIV5_TRY(f.req(1, el));
    Reader comps;
    RIV5_TRY(open_seq(el, comps));
    size_t n = 0;
    // Counting runs on a copy of the reader, so comps still stands at the first component for the
    // decoding pass below.
    for (Reader c = comps; !c.empty(); n++) {
        Element x;
        RIV5_TRY(c.next(x));
    }
    // With no components the array is not allocated: data stays as it was and length is not set,
    // which relies on p arriving zeroed.
    if (n > 0) {
        p->data = static_cast<riv5_data *>(calloc(n, sizeof(riv5_data)));
        if (!p->data)
            return ENOMEM;
    }
    for (size_t i = 0; i < n; i++) {
        Element x;
        RIV5_TRY(comps.next(x));
        RIV5_TRY(dec_gstring(x, &p->data[i]));
        // length grows only after a component is complete. If the third of four fails, length is
        // 2, so cleanup by length covers exactly the finished ones.
        p->length = static_cast<riv5_int32>(i + 1);
    }
    return f.finish();
}

// Builds a principal with a realm and no components. out is written only on success, and the
// caller then owns the result.
riv5_error_code new_principal_realm(Bytes realm, riv5_principal *out) {
    riv5_principal p = alloc_zeroed<riv5_principal_data>();
    if (!p)
        return ENOMEM;
    riv5_error_code ret = make_data(realm, &p->realm);
    if (ret) {
        free(p);
        return ret;
    }
    *out = p;
    return 0;
}

riv5_error_code dec_principal(const Element *realm, const Element *name, riv5_principal *out) {
    *out = nullptr;
    riv5_principal p = alloc_zeroed<riv5_principal_data>();
    if (!p)
        return ENOMEM;
    // A missing realm element becomes an empty realm made by make_data, so the realm's data
    // pointer is non-null in that case too.
    riv5_error_code ret = realm ? dec_gstring(*realm, &p->realm) : make_data(Bytes(), &p->realm);
    // A null name is allowed and leaves a zeroed type and no components; dec_s4u_userid relies on
    // this for its optional name.
    if (!ret && name)
        ret = dec_principal_name(*name, p);
    if (ret) {
        free_principal(p);
        return ret;
    }
    *out = p;
    return 0;
}

riv5_error_code enc_principal_name(Writer &w, riv5_const_principal p) {
    // The array may be null only when length is 0. Checking this first keeps the component loop
    // from indexing a null pointer.
    if (!p || p->length < 0 || (p->length > 0 && !p->data))
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_int32(w, p->type);
    w.end();
    w.begin_context(1);
    w.begin_seq();
    for (riv5_int32 i = 0; i < p->length; i++)
        enc_gstring(w, bytes_of(p->data[i]));
    // The three calls close, in order, the component list, field [1] and the outer SEQUENCE. Every
    // begin needs its own end.
    w.end();
    w.end();
    w.end();
    return 0;
}

// Writes the bare string without a context tag, because the tag depends on the enclosing message:
// [1] in a ticket, [2] in S4UUserID.
riv5_error_code enc_realm(Writer &w, riv5_const_principal p) {
    if (!p)
        return EINVAL;
    enc_gstring(w, bytes_of(p->realm));
    return 0;
}

// ---- HostAddress --------------------------------------------------------------------------

riv5_error_code dec_address(const Element &e, riv5_address **out) {
    *out = nullptr;
    Reader r;
    RIV5_TRY(open_seq(e, r));
    // Allocation comes after the SEQUENCE is opened, so a malformed header returns with nothing to
    // free. From here on errors go through ret instead of RIV5_TRY, which would return and leak
    // the record.
    riv5_address *a = alloc_zeroed<riv5_address>();
    if (!a)
        return ENOMEM;
    Fields f(r);
    Element el;
    riv5_error_code ret = f.req(0, el);
    if (!ret)
        ret = dec_int32(el, &a->addrtype);
    if (!ret)
        ret = f.req(1, el);
    if (!ret)
        ret = dec_octets(el, &a->length, &a->contents);
    if (!ret)
        ret = f.finish();
    if (ret) {
        free_address(a);
        return ret;
    }
    *out = a;
    return 0;
}

riv5_error_code dec_addresses(const Element &e, riv5_address ***out) {
    // If the second of three addresses fails, dec_address leaves its slot null. The zeroed list is
    // therefore still null-terminated after the first entry, and free_addresses can take it as it
    // is.
    return dec_list<riv5_address>(e, out, dec_address, free_addresses);
}

riv5_error_code enc_address(Writer &w, const riv5_address *a) {
    // The two port-carrying address types are refused, and a single such entry makes enc_addresses
    // fail for the whole list.
    if (!a || a->addrtype == ADDRTYPE_ADDRPORT || a->addrtype == ADDRTYPE_IPPORT)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_int32(w, a->addrtype);
    w.end();
    w.begin_context(1);
    enc_octets(w, bytes_of(a->contents, a->length));
    w.end();
    w.end();
    return 0;
}

riv5_error_code enc_addresses(Writer &w, riv5_address *const *list) {
    // A null list is written as an empty SEQUENCE. A caller that wants the field absent must skip
    // it before calling.
    w.begin_seq();
    for (size_t i = 0; list && list[i]; i++)
        RIV5_TRY(enc_address(w, list[i]));
    w.end();
    return 0;
}

// ---- EncryptionKey, Checksum, EncryptedData -----------------------------------------------

riv5_error_code dec_keyblock(const Element &e, riv5_keyblock **out) {
    *out = nullptr;
    Reader r;
    RIV5_TRY(open_seq(e, r));
    // The key is a separate allocation, unlike the checksum below, so this function frees it on
    // every later failure and hands it over only when the whole SEQUENCE has been accepted.
    riv5_keyblock *k = alloc_zeroed<riv5_keyblock>();
    if (!k)
        return ENOMEM;
    Fields f(r);
    Element el;
    riv5_error_code ret = f.req(0, el);
    if (!ret)
        ret = dec_int32(el, &k->enctype);
    if (!ret)
        ret = f.req(1, el);
    if (!ret)
        ret = dec_octets(el, &k->length, &k->contents);
    if (!ret)
        ret = f.finish();
    if (ret) {
        free_keyblock(k);
        return ret;
    }
    *out = k;
    return 0;
}

riv5_error_code enc_keyblock(Writer &w, const riv5_keyblock *k) {
    if (!k)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_int32(w, k->enctype);
    w.end();
    w.begin_context(1);
    enc_octets(w, bytes_of(k->contents, k->length));
    w.end();
    w.end();
    return 0;
}

// Fills a checksum embedded in the caller's record. Contents may already be allocated when
// finish() fails, so the record's owner must free them on error.
riv5_error_code dec_checksum(const Element &e, riv5_checksum *out) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_int32(el, &out->checksum_type));
    RIV5_TRY(f.req(1, el));
    RIV5_TRY(dec_octets(el, &out->length, &out->contents));
    return f.finish();
}

riv5_error_code enc_checksum(Writer &w, const riv5_checksum *c) {
    if (!c)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_int32(w, c->checksum_type);
    w.end();
    w.begin_context(1);
    enc_octets(w, bytes_of(c->contents, c->length));
    w.end();
    w.end();
    return 0;
}

riv5_error_code dec_enc_data(const Element &e, riv5_enc_data *out) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    bool present = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_int32(el, &out->enctype));
    RIV5_TRY(f.opt(1, el, present));
    // An absent version leaves kvno untouched, which is 0 in a zeroed record such as the one
    // dec_ticket passes.
    if (present) {
        riv5_ui_4 kvno = 0;
        RIV5_TRY(dec_uint32(el, &kvno));
        out->kvno = kvno;
    }
    RIV5_TRY(f.req(2, el));
    RIV5_TRY(dec_octets(el, &out->ciphertext));
    return f.finish();
}

riv5_error_code enc_enc_data(Writer &w, const riv5_enc_data *d) {
    if (!d)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_int32(w, d->enctype);
    w.end();
    // Version 0 counts as "no version" and is left out, mirroring the decoder. Other values are
    // widened to 64 bits, so those above 2147483647 are still written as positive integers.
    if (d->kvno) {
        w.begin_context(1);
        enc_uint32(w, d->kvno);
        w.end();
    }
    w.begin_context(2);
    enc_octets(w, bytes_of(d->ciphertext));
    w.end();
    w.end();
    return 0;
}

// ---- PA-DATA, AuthorizationData, LastReq, TransitedEncoding --------------------------------

namespace {

riv5_error_code dec_pa_data(const Element &e, riv5_pa_data **out) {
    *out = nullptr;
    Reader r;
    RIV5_TRY(open_seq(e, r));
    riv5_pa_data *p = alloc_zeroed<riv5_pa_data>();
    if (!p)
        return ENOMEM;
    Fields f(r);
    Element el;
    // PA-DATA numbers its fields from [1], not [0] as the neighbouring structures do;
    // enc_pa_data_list passes the same 1 and 2.
    riv5_error_code ret = f.req(1, el);
    if (!ret)
        ret = dec_int32(el, &p->pa_type);
    if (!ret)
        ret = f.req(2, el);
    if (!ret)
        ret = dec_octets(el, &p->length, &p->contents);
    if (!ret)
        ret = f.finish();
    if (ret) {
        // The record is zeroed at allocation, so contents is null if decoding stopped before the
        // octets, and free() accepts that.
        free(p->contents);
        free(p);
        return ret;
    }
    *out = p;
    return 0;
}

riv5_error_code dec_ad(const Element &e, riv5_authdata **out) {
    *out = nullptr;
    Reader r;
    RIV5_TRY(open_seq(e, r));
    riv5_authdata *a = alloc_zeroed<riv5_authdata>();
    if (!a)
        return ENOMEM;
    Fields f(r);
    Element el;
    // Same pattern as dec_pa_data, but with the type in [0] and the octets in [1].
    riv5_error_code ret = f.req(0, el);
    if (!ret)
        ret = dec_int32(el, &a->ad_type);
    if (!ret)
        ret = f.req(1, el);
    if (!ret)
        ret = dec_octets(el, &a->length, &a->contents);
    if (!ret)
        ret = f.finish();
    if (ret) {
        free(a->contents);
        free(a);
        return ret;
    }
    *out = a;
    return 0;
}

riv5_error_code dec_lr(const Element &e, riv5_last_req_entry **out) {
    *out = nullptr;
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    riv5_int32 type = 0;
    riv5_timestamp value = 0;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_int32(el, &type));
    RIV5_TRY(f.req(1, el));
    RIV5_TRY(dec_time(el, &value));
    RIV5_TRY(f.finish());
    // Both values are decoded into locals first and own no memory. The record is allocated last,
    // so the early returns above have nothing to release.
    riv5_last_req_entry *lr = alloc_zeroed<riv5_last_req_entry>();
    if (!lr)
        return ENOMEM;
    lr->lr_type = type;
    lr->value = value;
    *out = lr;
    return 0;
}

}  // namespace

riv5_error_code dec_pa_data_list(const Element &e, riv5_pa_data ***out) {
    return dec_list<riv5_pa_data>(e, out, dec_pa_data, free_pa_data);
}

namespace {

// A SEQUENCE OF { [type_tag] Int32, [value_tag] OCTET STRING }: pa-data and authorization data.
template <typename T, typename TypeField>
riv5_error_code enc_typed_octets_list(Writer &w, T *const *list, TypeField T::*type, int type_tag,
                                      int value_tag) {
    // The member pointer selects which type field to read, pa_type or ad_type, so one loop serves
    // both lists. The caller supplies the two tags in ascending order, and a null list gives an
    // empty SEQUENCE.
    w.begin_seq();
    for (size_t i = 0; list && list[i]; i++) {
        w.begin_seq();
        w.begin_context(type_tag);
        enc_int32(w, list[i]->*type);
        w.end();
        w.begin_context(value_tag);
        enc_octets(w, bytes_of(list[i]->contents, list[i]->length));
        w.end();
        w.end();
    }
    w.end();
    return 0;
}

}  // namespace

riv5_error_code enc_pa_data_list(Writer &w, riv5_pa_data *const *list) {
    return enc_typed_octets_list(w, list, &riv5_pa_data::pa_type, 1, 2);
}

riv5_error_code dec_authdata_list(const Element &e, riv5_authdata ***out) {
    return dec_list<riv5_authdata>(e, out, dec_ad, free_authdata);
}

riv5_error_code enc_authdata_list(Writer &w, riv5_authdata *const *list) {
    return enc_typed_octets_list(w, list, &riv5_authdata::ad_type, 0, 1);
}

riv5_error_code dec_last_req(const Element &e, riv5_last_req_entry ***out) {
    return dec_list<riv5_last_req_entry>(e, out, dec_lr, free_last_req);
}

riv5_error_code enc_last_req(Writer &w, riv5_last_req_entry *const *list) {
    // As with the other lists, the array ends at its first null pointer, and a null list is
    // written as an empty SEQUENCE.
    w.begin_seq();
    for (size_t i = 0; list && list[i]; i++) {
        w.begin_seq();
        w.begin_context(0);
        enc_int32(w, list[i]->lr_type);
        w.end();
        w.begin_context(1);
        enc_time(w, list[i]->value);
        w.end();
        w.end();
    }
    w.end();
    return 0;
}

riv5_error_code dec_transited(const Element &e, riv5_transited *out) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    riv5_int32 type = 0;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_int32(el, &type));
    // tr_type is a single octet. Without this check the cast would wrap silently, for example
    // turning 256 into 0.
    if (type < 0 || type > 255)
        return ASN1_OVERFLOW;
    out->tr_type = static_cast<riv5_octet>(type);
    RIV5_TRY(f.req(1, el));
    RIV5_TRY(dec_octets(el, &out->tr_contents));
    return f.finish();
}

riv5_error_code enc_transited(Writer &w, const riv5_transited *t) {
    w.begin_seq();
    w.begin_context(0);
    enc_int32(w, t->tr_type);
    w.end();
    w.begin_context(1);
    enc_octets(w, bytes_of(t->tr_contents));
    w.end();
    w.end();
    return 0;
}

// ---- Ticket -------------------------------------------------------------------------------

riv5_error_code dec_ticket(const Element &e, riv5_ticket **out) {
    *out = nullptr;
    Reader r;
    // A ticket has an extra [APPLICATION] layer around its SEQUENCE; open_app_seq checks both and
    // r then walks the inner fields.
    RIV5_TRY(open_app_seq(e, RIV5_APP_TICKET, r));
    riv5_ticket *t = alloc_zeroed<riv5_ticket>();
    if (!t)
        return ENOMEM;
    Fields f(r);
    Element vno, realm, name, enc;
    riv5_int32 v = 0;
    riv5_error_code ret = f.req(0, vno);
    if (!ret)
        ret = dec_int32(vno, &v);
    // The version is tested before any other field is read, so a ticket of another version reports
    // BADVERSION and not some parse error from a later field.
    if (!ret && v != RIV5_PVNO)
        ret = RIV5KRB_AP_ERR_BADVERSION;
    if (!ret)
        ret = f.req(1, realm);
    if (!ret)
        ret = f.req(2, name);
    // In a ticket the realm [1] precedes the name [2], the reverse of PA-FOR-USER. The argument
    // order of dec_principal stays realm first in both.
    if (!ret)
        ret = dec_principal(&realm, &name, &t->server);
    if (!ret)
        ret = f.req(3, enc);
    // enc_part is embedded in the ticket and is filled with the ciphertext as received; nothing is
    // decrypted here.
    if (!ret)
        ret = dec_enc_data(enc, &t->enc_part);
    if (!ret)
        ret = f.finish();
    if (ret) {
        // Reached at any stage, so the ticket may still lack its server or ciphertext when it is
        // freed.
        free_ticket(t);
        return ret;
    }
    *out = t;
    return 0;
}

riv5_error_code enc_ticket(Writer &w, const riv5_ticket *t) {
    if (!t || !t->server)
        return EINVAL;
    w.begin_app(RIV5_APP_TICKET);
    w.begin_seq();
    w.begin_context(0);
    // The version written is the constant that dec_ticket demands; it is not taken from the ticket
    // record.
    enc_int32(w, RIV5_PVNO);
    w.end();
    w.begin_context(1);
    RIV5_TRY(enc_realm(w, t->server));
    w.end();
    w.begin_context(2);
    RIV5_TRY(enc_principal_name(w, t->server));
    w.end();
    w.begin_context(3);
    RIV5_TRY(enc_enc_data(w, &t->enc_part));
    w.end();
    w.end();
    w.end();
    return 0;
}

riv5_error_code dec_tickets(const Element &e, riv5_ticket ***out) {
    return dec_list<riv5_ticket>(e, out, dec_ticket, free_tickets);
}

riv5_error_code enc_tickets(Writer &w, riv5_ticket *const *list) {
    w.begin_seq();
    // The first ticket that fails, for instance one without a server, aborts the list and leaves
    // the SEQUENCE open, so w must be discarded on error.
    for (size_t i = 0; list && list[i]; i++)
        RIV5_TRY(enc_ticket(w, list[i]));
    w.end();
    return 0;
}

}  // namespace riv5::asn1
