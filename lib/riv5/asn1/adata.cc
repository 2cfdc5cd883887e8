// Authorization-data records: AD-KDCIssued, the signed delegation path (AD-SIGNEDPATH and the
// AD-SIGNEDPATH-DATA its checksum covers) and AD-CAMMAC with its Verifier-MAC.
#include "prim.h"

namespace riv5::asn1 {

// ---- AD-KDCIssued -------------------------------------------------------------------------

static riv5_error_code dec_kdcissued(const Element &e, riv5_ad_kdcissued *a) {
    // Fields are taken in rising tag order, and el is reused because each field is decoded before
    // the next is fetched. Decoded parts go straight into a, so an error return can leave it
    // partly filled.
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el, realm, name;
    bool has_realm = false, has_name = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_checksum(el, &a->ad_checksum));
    RIV5_TRY(f.opt(1, realm, has_realm));
    RIV5_TRY(f.opt(2, name, has_name));
    // Realm and name are separate optional fields, and one of them alone is enough to build
    // i_principal: the missing one is passed as null. With neither, i_principal is left untouched.
    if (has_realm || has_name)
        RIV5_TRY(dec_principal(has_realm ? &realm : nullptr, has_name ? &name : nullptr,
                               &a->i_principal));
    RIV5_TRY(f.req(3, el));
    RIV5_TRY(dec_authdata_list(el, &a->elements));
    return f.finish();
}

static riv5_error_code enc_kdcissued(Writer &w, const riv5_ad_kdcissued *a) {
    if (!a)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    RIV5_TRY(enc_checksum(w, &a->ad_checksum));
    w.end();
    // The one principal becomes two fields, realm under [1] and name under [2]; the encoder writes
    // both or neither.
    if (a->i_principal) {
        w.begin_context(1);
        RIV5_TRY(enc_realm(w, a->i_principal));
        w.end();
        w.begin_context(2);
        RIV5_TRY(enc_principal_name(w, a->i_principal));
        w.end();
    }
    w.begin_context(3);
    RIV5_TRY(enc_authdata_list(w, a->elements));
    // Two containers are open at this point: this call closes context tag [3], the next one the
    // outer SEQUENCE.
    w.end();
    w.end();
    return 0;
}

// ---- Signed path --------------------------------------------------------------------------

// Principal ::= SEQUENCE { name [0] PrincipalName, realm [1] Realm }
static riv5_error_code dec_path_principal(const Element &e, riv5_principal *out) {
    *out = nullptr;
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element name, realm;
    RIV5_TRY(f.req(0, name));
    RIV5_TRY(f.req(1, realm));
    // The sequence is checked to its end before the principal is built, so no principal has been
    // allocated yet when one of these checks fails.
    RIV5_TRY(f.finish());
    return dec_principal(&realm, &name, out);
}

// Writes the name before the realm, the reverse of the order in enc_kdcissued(), to match the tags
// dec_path_principal() expects.
static riv5_error_code enc_path_principal(Writer &w, riv5_const_principal p) {
    if (!p)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    RIV5_TRY(enc_principal_name(w, p));
    w.end();
    w.begin_context(1);
    RIV5_TRY(enc_realm(w, p));
    w.end();
    w.end();
    return 0;
}

static riv5_error_code dec_principal_list(const Element &e, riv5_principal **out) {
    return dec_list<riv5_principal_data>(e, out, dec_path_principal, free_principals);
}

// A null list gives an empty SEQUENCE here. The callers test list_len() first, so for them a null
// or empty list leaves the whole field out instead.
static riv5_error_code enc_principal_list(Writer &w, riv5_principal const *list) {
    w.begin_seq();
    for (size_t i = 0; list && list[i]; i++)
        RIV5_TRY(enc_path_principal(w, list[i]));
    w.end();
    return 0;
}

static riv5_error_code dec_signedpath(const Element &e, riv5_ad_signedpath *s) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    bool present = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_int32(el, &s->enctype));
    RIV5_TRY(f.req(1, el));
    RIV5_TRY(dec_checksum(el, &s->checksum));
    RIV5_TRY(f.opt(2, el, present));
    if (present)
        RIV5_TRY(dec_principal_list(el, &s->delegated));
    RIV5_TRY(f.opt(3, el, present));
    if (present)
        RIV5_TRY(dec_pa_data_list(el, &s->method_data));
    return f.finish();
}

static riv5_error_code enc_signedpath(Writer &w, const riv5_ad_signedpath *s) {
    if (!s)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_int32(w, s->enctype);
    w.end();
    w.begin_context(1);
    RIV5_TRY(enc_checksum(w, &s->checksum));
    w.end();
    if (list_len(s->delegated)) {
        w.begin_context(2);
        RIV5_TRY(enc_principal_list(w, s->delegated));
        w.end();
    }
    if (list_len(s->method_data)) {
        w.begin_context(3);
        RIV5_TRY(enc_pa_data_list(w, s->method_data));
        w.end();
    }
    w.end();
    return 0;
}

// These bytes are the input of the checksum, so signer and verifier must arrive at the same ones.
// Reordering fields, or writing an empty list instead of omitting it, would change them and break
// existing checksums. A missing client is refused with EINVAL.
static riv5_error_code enc_signedpath_data(Writer &w, const riv5_ad_signedpath_data *s) {
    if (!s || !s->client)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    RIV5_TRY(enc_path_principal(w, s->client));
    w.end();
    w.begin_context(1);
    enc_time(w, s->authtime);
    w.end();
    if (list_len(s->delegated)) {
        w.begin_context(2);
        RIV5_TRY(enc_principal_list(w, s->delegated));
        w.end();
    }
    if (list_len(s->method_data)) {
        w.begin_context(3);
        RIV5_TRY(enc_pa_data_list(w, s->method_data));
        w.end();
    }
    if (list_len(s->authorization_data)) {
        w.begin_context(4);
        RIV5_TRY(enc_authdata_list(w, s->authorization_data));
        w.end();
    }
    w.end();
    return 0;
}

// ---- AD-CAMMAC ----------------------------------------------------------------------------

static riv5_error_code dec_verifier_mac_fields(const Element &e, riv5_verifier_mac *v) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    bool present = false;
    // The field holds a bare principal name, so dec_principal() gets no realm; likewise
    // enc_verifier_mac() writes only the name of princ.
    RIV5_TRY(f.opt(0, el, present));
    if (present)
        RIV5_TRY(dec_principal(nullptr, &el, &v->princ));
    RIV5_TRY(f.opt(1, el, present));
    if (present) {
        // dec_uint32() fills a riv5_ui_4, so the value goes through a local of that type before it
        // is assigned to the member.
        riv5_ui_4 kvno = 0;
        RIV5_TRY(dec_uint32(el, &kvno));
        v->kvno = kvno;
    }
    RIV5_TRY(f.opt(2, el, present));
    if (present)
        RIV5_TRY(dec_int32(el, &v->enctype));
    RIV5_TRY(f.req(3, el));
    RIV5_TRY(dec_checksum(el, &v->checksum));
    return f.finish();
}

static riv5_error_code dec_verifier_mac(const Element &e, riv5_verifier_mac **out) {
    // The wrapper gives the field decoder the pointer-to-pointer form that dec_list() and
    // dec_cammac() need, and names the release function that belongs to the record.
    return decode_record(
        out, [&](riv5_verifier_mac *v) { return dec_verifier_mac_fields(e, v); },
        free_verifier_mac);
}

static riv5_error_code enc_verifier_mac(Writer &w, const riv5_verifier_mac *v) {
    if (!v)
        return EINVAL;
    w.begin_seq();
    if (v->princ) {
        w.begin_context(0);
        RIV5_TRY(enc_principal_name(w, v->princ));
        w.end();
    }
    // Zero stands for absent, here and for enctype below, so a field received with an explicit 0
    // is dropped when the record is encoded again.
    if (v->kvno) {
        w.begin_context(1);
        enc_uint32(w, v->kvno);
        w.end();
    }
    if (v->enctype) {
        w.begin_context(2);
        enc_int32(w, v->enctype);
        w.end();
    }
    w.begin_context(3);
    RIV5_TRY(enc_checksum(w, &v->checksum));
    w.end();
    w.end();
    return 0;
}

// Release function for the null-terminated array that dec_list() builds for other_verifiers; a
// null list is accepted.
static void free_verifier_macs(riv5_verifier_mac **list) {
    for (size_t i = 0; list && list[i]; i++)
        free_verifier_mac(list[i]);
    free(list);
}

static riv5_error_code dec_cammac(const Element &e, riv5_cammac *c) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    bool present = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_authdata_list(el, &c->elements));
    RIV5_TRY(f.opt(1, el, present));
    if (present)
        RIV5_TRY(dec_verifier_mac(el, &c->kdc_verifier));
    RIV5_TRY(f.opt(2, el, present));
    if (present)
        RIV5_TRY(dec_verifier_mac(el, &c->svc_verifier));
    RIV5_TRY(f.opt(3, el, present));
    if (present) {
        // Verifier ::= CHOICE { mac Verifier-MAC, ... }: only the MAC form is known.
        RIV5_TRY(dec_list<riv5_verifier_mac>(el, &c->other_verifiers, dec_verifier_mac,
                                             free_verifier_macs));
        // For an empty SEQUENCE OF the array holds just its null end mark, so the first entry
        // tells. The array is already attached to c and stays there on this error return.
        if (!c->other_verifiers[0])
            return ASN1_BAD_LENGTH;  // SIZE (1..MAX)
    }
    return f.finish();
}

static riv5_error_code enc_cammac(Writer &w, const riv5_cammac *c) {
    if (!c)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    RIV5_TRY(enc_authdata_list(w, c->elements));
    w.end();
    if (c->kdc_verifier) {
        w.begin_context(1);
        RIV5_TRY(enc_verifier_mac(w, c->kdc_verifier));
        w.end();
    }
    if (c->svc_verifier) {
        w.begin_context(2);
        RIV5_TRY(enc_verifier_mac(w, c->svc_verifier));
        w.end();
    }
    // An empty list is omitted, as dec_cammac() would refuse an empty field. The tag and the
    // SEQUENCE OF opened here take two end calls after the loop.
    if (list_len(c->other_verifiers)) {
        w.begin_context(3);
        w.begin_seq();
        for (size_t i = 0; c->other_verifiers[i]; i++)
            RIV5_TRY(enc_verifier_mac(w, c->other_verifiers[i]));
        w.end();
        w.end();
    }
    w.end();
    return 0;
}

}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {

RIV5INT_DEFINE_CODEC(ad_kdcissued, riv5_ad_kdcissued, enc_kdcissued, dec_kdcissued,
                     riv5_free_ad_kdcissued)
RIV5INT_DEFINE_CODEC(ad_signedpath, riv5_ad_signedpath, enc_signedpath, dec_signedpath,
                     riv5_free_ad_signedpath)
RIV5INT_DEFINE_CODEC(cammac, riv5_cammac, enc_cammac, dec_cammac, riv5_free_cammac)

riv5_error_code encode_riv5_ad_signedpath_data(const riv5_ad_signedpath_data *rep,
                                               riv5_data **code) {
    // Calls encode_with() directly, since the macro above also wants a decoder and a release
    // function.
    return encode_with(code, [&](Writer &w) { return enc_signedpath_data(w, rep); });
}

}  // extern "C"
