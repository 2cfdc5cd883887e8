// The AP exchange: AP-REQ, Authenticator, AP-REP, EncAPRepPart.
#include "prim.h"

namespace riv5::asn1 {

static riv5_error_code dec_ap_req(const Element &e, riv5_ap_req *req) {
    Reader r;
    RIV5_TRY(open_app_seq(e, RIV5_AP_REQ, r));
    Fields f(r);
    Element el;
    RIV5_TRY(dec_pvno_msgtype(f, 0, RIV5_AP_REQ, RIV5KRB_AP_ERR_BADVERSION));
    RIV5_TRY(f.req(2, el));
    RIV5_TRY(dec_flags(el, &req->ap_options));
    RIV5_TRY(f.req(3, el));
    RIV5_TRY(dec_ticket(el, &req->ticket));
    RIV5_TRY(f.req(4, el));
    RIV5_TRY(dec_enc_data(el, &req->authenticator));
    return f.finish();
}

static riv5_error_code enc_ap_req(Writer &w, const riv5_ap_req *req) {
    if (!req || !req->ticket)
        return EINVAL;
    w.begin_app(RIV5_AP_REQ);
    w.begin_seq();
    enc_pvno_msgtype(w, 0, RIV5_AP_REQ);
    w.begin_context(2);
    enc_flags(w, req->ap_options);
    w.end();
    w.begin_context(3);
    RIV5_TRY(enc_ticket(w, req->ticket));
    w.end();
    w.begin_context(4);
    RIV5_TRY(enc_enc_data(w, &req->authenticator));
    w.end();
    w.end();
    w.end();
    return 0;
}

static riv5_error_code dec_authenticator(const Element &e, riv5_authenticator *a) {
    Reader r;
    RIV5_TRY(open_app_seq(e, RIV5_APP_AUTHENTICATOR, r));
    Fields f(r);
    Element el, realm;
    bool present = false;
    riv5_int32 vno = 0;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_int32(el, &vno));
    if (vno != RIV5_PVNO)
        return RIV5KRB_AP_ERR_BADVERSION;
    RIV5_TRY(f.req(1, realm));
    RIV5_TRY(f.req(2, el));
    RIV5_TRY(dec_principal(&realm, &el, &a->client));
    RIV5_TRY(f.opt(3, el, present));
    if (present) {
        a->checksum = alloc_zeroed<riv5_checksum>();
        if (!a->checksum)
            return ENOMEM;
        RIV5_TRY(dec_checksum(el, a->checksum));
    }
    RIV5_TRY(f.req(4, el));
    RIV5_TRY(dec_usec(el, &a->cusec));
    RIV5_TRY(f.req(5, el));
    RIV5_TRY(dec_time(el, &a->ctime));
    RIV5_TRY(f.opt(6, el, present));
    if (present)
        RIV5_TRY(dec_keyblock(el, &a->subkey));
    RIV5_TRY(f.opt(7, el, present));
    if (present)
        RIV5_TRY(dec_uint32(el, &a->seq_number));
    RIV5_TRY(f.opt(8, el, present));
    if (present)
        RIV5_TRY(dec_authdata_list(el, &a->authorization_data));
    return f.finish();
}

static riv5_error_code enc_authenticator(Writer &w, const riv5_authenticator *a) {
    if (!a || !a->client)
        return EINVAL;
    w.begin_app(RIV5_APP_AUTHENTICATOR);
    w.begin_seq();
    w.begin_context(0);
    enc_int32(w, RIV5_PVNO);
    w.end();
    w.begin_context(1);
    RIV5_TRY(enc_realm(w, a->client));
    w.end();
    w.begin_context(2);
    RIV5_TRY(enc_principal_name(w, a->client));
    w.end();
    if (a->checksum) {
        w.begin_context(3);
        RIV5_TRY(enc_checksum(w, a->checksum));
        w.end();
    }
    w.begin_context(4);
    enc_int32(w, a->cusec);
    w.end();
    w.begin_context(5);
    enc_time(w, a->ctime);
    w.end();
    if (a->subkey) {
        w.begin_context(6);
        RIV5_TRY(enc_keyblock(w, a->subkey));
        w.end();
    }
    if (a->seq_number) {
        w.begin_context(7);
        enc_uint32(w, a->seq_number);
        w.end();
    }
    if (list_len(a->authorization_data)) {
        w.begin_context(8);
        RIV5_TRY(enc_authdata_list(w, a->authorization_data));
        w.end();
    }
    w.end();
    w.end();
    return 0;
}

static riv5_error_code dec_ap_rep(const Element &e, riv5_ap_rep *rep) {
    Reader r;
    RIV5_TRY(open_app_seq(e, RIV5_AP_REP, r));
    Fields f(r);
    Element el;
    RIV5_TRY(dec_pvno_msgtype(f, 0, RIV5_AP_REP, RIV5KRB_AP_ERR_BADVERSION));
    RIV5_TRY(f.req(2, el));
    RIV5_TRY(dec_enc_data(el, &rep->enc_part));
    return f.finish();
}

static riv5_error_code enc_ap_rep(Writer &w, const riv5_ap_rep *rep) {
    if (!rep)
        return EINVAL;
    w.begin_app(RIV5_AP_REP);
    w.begin_seq();
    enc_pvno_msgtype(w, 0, RIV5_AP_REP);
    w.begin_context(2);
    RIV5_TRY(enc_enc_data(w, &rep->enc_part));
    w.end();
    w.end();
    w.end();
    return 0;
}

static riv5_error_code dec_ap_rep_enc_part(const Element &e, riv5_ap_rep_enc_part *p) {
    Reader r;
    RIV5_TRY(open_app_seq(e, RIV5_APP_ENC_AP_REP_PART, r));
    Fields f(r);
    Element el;
    bool present = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_time(el, &p->ctime));
    RIV5_TRY(f.req(1, el));
    RIV5_TRY(dec_usec(el, &p->cusec));
    RIV5_TRY(f.opt(2, el, present));
    if (present)
        RIV5_TRY(dec_keyblock(el, &p->subkey));
    RIV5_TRY(f.opt(3, el, present));
    if (present)
        RIV5_TRY(dec_uint32(el, &p->seq_number));
    return f.finish();
}

static riv5_error_code enc_ap_rep_enc_part(Writer &w, const riv5_ap_rep_enc_part *p) {
    if (!p)
        return EINVAL;
    w.begin_app(RIV5_APP_ENC_AP_REP_PART);
    w.begin_seq();
    w.begin_context(0);
    enc_time(w, p->ctime);
    w.end();
    w.begin_context(1);
    enc_int32(w, p->cusec);
    w.end();
    if (p->subkey) {
        w.begin_context(2);
        RIV5_TRY(enc_keyblock(w, p->subkey));
        w.end();
    }
    if (p->seq_number) {
        w.begin_context(3);
        enc_uint32(w, p->seq_number);
        w.end();
    }
    w.end();
    w.end();
    return 0;
}

}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {
RIV5INT_DEFINE_CODEC(ap_req, riv5_ap_req, enc_ap_req, dec_ap_req, riv5_free_ap_req)
RIV5INT_DEFINE_PART_CODEC(authenticator, riv5_authenticator, enc_authenticator, dec_authenticator,
                          riv5_free_authenticator)
RIV5INT_DEFINE_CODEC(ap_rep, riv5_ap_rep, enc_ap_rep, dec_ap_rep, riv5_free_ap_rep)
RIV5INT_DEFINE_PART_CODEC(ap_rep_enc_part, riv5_ap_rep_enc_part, enc_ap_rep_enc_part,
                          dec_ap_rep_enc_part, riv5_free_ap_rep_enc_part)
}
