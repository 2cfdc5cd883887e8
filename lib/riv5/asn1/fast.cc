// FAST (RFC 6113): PA-FX-FAST-REQUEST with KrbFastArmoredReq and KrbFastArmor, KrbFastReq,
// PA-FX-FAST-REPLY with KrbFastArmoredRep, KrbFastResponse and KrbFastFinished.
#include "prim.h"

namespace riv5::asn1 {

static riv5_error_code dec_armored_req(const Element &e, riv5_fast_armored_req *a) {
    // CHOICE { armored-data [0] KrbFastArmoredReq }
    if (!e.is(kContext, true, 0))
        return ASN1_BAD_ID;
    Reader choice = contents_of(e);
    Element seq;
    RIV5_TRY(choice.next(seq));
    if (!choice.empty())
        return ASN1_BAD_LENGTH;
    Reader r;
    RIV5_TRY(open_seq(seq, r));
    Fields f(r);
    Element el;
    bool present = false;
    RIV5_TRY(f.opt(0, el, present));
    if (present) {
        a->armor = alloc_zeroed<riv5_fast_armor>();
        if (!a->armor)
            return ENOMEM;
        Reader ar;
        RIV5_TRY(open_seq(el, ar));
        Fields af(ar);
        Element x;
        RIV5_TRY(af.req(0, x));
        RIV5_TRY(dec_int32(x, &a->armor->armor_type));
        RIV5_TRY(af.req(1, x));
        RIV5_TRY(dec_octets(x, &a->armor->armor_value));
        RIV5_TRY(af.finish());
    }
    RIV5_TRY(f.req(1, el));
    RIV5_TRY(dec_checksum(el, &a->req_checksum));
    RIV5_TRY(f.req(2, el));
    RIV5_TRY(dec_enc_data(el, &a->enc_part));
    return f.finish();
}

static riv5_error_code enc_armored_req(Writer &w, const riv5_fast_armored_req *a) {
    if (!a)
        return EINVAL;
    w.begin_context(0);
    w.begin_seq();
    if (a->armor) {
        w.begin_context(0);
        w.begin_seq();
        w.begin_context(0);
        enc_int32(w, a->armor->armor_type);
        w.end();
        w.begin_context(1);
        enc_octets(w, bytes_of(a->armor->armor_value));
        w.end();
        w.end();
        w.end();
    }
    w.begin_context(1);
    RIV5_TRY(enc_checksum(w, &a->req_checksum));
    w.end();
    w.begin_context(2);
    RIV5_TRY(enc_enc_data(w, &a->enc_part));
    w.end();
    w.end();
    w.end();
    return 0;
}

static riv5_error_code dec_fast_req(const Element &e, riv5_fast_req *fr) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el, pa;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_flags(el, &fr->fast_options));
    RIV5_TRY(f.req(1, pa));
    RIV5_TRY(f.req(2, el));
    fr->req_body = alloc_zeroed<riv5_kdc_req>();
    if (!fr->req_body)
        return ENOMEM;
    // The inner request has no message type of its own; msg_type stays 0.
    RIV5_TRY(dec_pa_data_list(pa, &fr->req_body->padata));
    RIV5_TRY(dec_kdc_req_body(el, fr->req_body));
    return f.finish();
}

static riv5_error_code enc_fast_req(Writer &w, const riv5_fast_req *fr) {
    if (!fr || !fr->req_body)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_flags(w, fr->fast_options);
    w.end();
    w.begin_context(1);
    RIV5_TRY(enc_pa_data_list(w, fr->req_body->padata));
    w.end();
    w.begin_context(2);
    RIV5_TRY(enc_kdc_req_body(w, fr->req_body));
    w.end();
    w.end();
    return 0;
}

static riv5_error_code dec_fast_reply(const Element &e, riv5_enc_data *d) {
    // CHOICE { armored-data [0] KrbFastArmoredRep ::= SEQUENCE { enc-fast-rep [0] EncryptedData } }
    if (!e.is(kContext, true, 0))
        return ASN1_BAD_ID;
    Reader choice = contents_of(e);
    Element seq;
    RIV5_TRY(choice.next(seq));
    if (!choice.empty())
        return ASN1_BAD_LENGTH;
    Reader r;
    RIV5_TRY(open_seq(seq, r));
    Fields f(r);
    Element el;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_enc_data(el, d));
    return f.finish();
}

static riv5_error_code enc_fast_reply(Writer &w, const riv5_enc_data *d) {
    if (!d)
        return EINVAL;
    w.begin_context(0);
    w.begin_seq();
    w.begin_context(0);
    RIV5_TRY(enc_enc_data(w, d));
    w.end();
    w.end();
    w.end();
    return 0;
}

static riv5_error_code dec_finished(const Element &e, riv5_fast_finished **out) {
    return decode_record(
        out,
        [&](riv5_fast_finished *fin) -> riv5_error_code {
            Reader r;
            RIV5_TRY(open_seq(e, r));
            Fields f(r);
            Element el, realm;
            RIV5_TRY(f.req(0, el));
            RIV5_TRY(dec_time(el, &fin->timestamp));
            RIV5_TRY(f.req(1, el));
            RIV5_TRY(dec_usec(el, &fin->usec));
            RIV5_TRY(f.req(2, realm));
            RIV5_TRY(f.req(3, el));
            RIV5_TRY(dec_principal(&realm, &el, &fin->client));
            RIV5_TRY(f.req(4, el));
            RIV5_TRY(dec_checksum(el, &fin->ticket_checksum));
            return f.finish();
        },
        free_fast_finished);
}

static riv5_error_code dec_fast_response(const Element &e, riv5_fast_response *fr) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    bool present = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_pa_data_list(el, &fr->padata));
    RIV5_TRY(f.opt(1, el, present));
    if (present)
        RIV5_TRY(dec_keyblock(el, &fr->strengthen_key));
    RIV5_TRY(f.opt(2, el, present));
    if (present)
        RIV5_TRY(dec_finished(el, &fr->finished));
    RIV5_TRY(f.req(3, el));
    riv5_ui_4 nonce = 0;
    RIV5_TRY(dec_uint32(el, &nonce));
    fr->nonce = static_cast<riv5_int32>(nonce);
    return f.finish();
}

static riv5_error_code enc_fast_response(Writer &w, const riv5_fast_response *fr) {
    if (!fr)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    RIV5_TRY(enc_pa_data_list(w, fr->padata));
    w.end();
    if (fr->strengthen_key) {
        w.begin_context(1);
        RIV5_TRY(enc_keyblock(w, fr->strengthen_key));
        w.end();
    }
    if (fr->finished) {
        const riv5_fast_finished *fin = fr->finished;
        if (!fin->client)
            return EINVAL;
        w.begin_context(2);
        w.begin_seq();
        w.begin_context(0);
        enc_time(w, fin->timestamp);
        w.end();
        w.begin_context(1);
        enc_int32(w, fin->usec);
        w.end();
        w.begin_context(2);
        RIV5_TRY(enc_realm(w, fin->client));
        w.end();
        w.begin_context(3);
        RIV5_TRY(enc_principal_name(w, fin->client));
        w.end();
        w.begin_context(4);
        RIV5_TRY(enc_checksum(w, &fin->ticket_checksum));
        w.end();
        w.end();
        w.end();
    }
    w.begin_context(3);
    enc_uint32(w, static_cast<riv5_ui_4>(fr->nonce));
    w.end();
    w.end();
    return 0;
}

}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {
RIV5INT_DEFINE_CODEC(pa_fx_fast_request, riv5_fast_armored_req, enc_armored_req,
                     dec_armored_req, riv5_free_fast_armored_req)
RIV5INT_DEFINE_PART_CODEC(fast_req, riv5_fast_req, enc_fast_req, dec_fast_req, riv5_free_fast_req)
RIV5INT_DEFINE_CODEC(pa_fx_fast_reply, riv5_enc_data, enc_fast_reply, dec_fast_reply,
                     riv5_free_enc_data)
RIV5INT_DEFINE_PART_CODEC(fast_response, riv5_fast_response, enc_fast_response, dec_fast_response,
                          riv5_free_fast_response)
}
