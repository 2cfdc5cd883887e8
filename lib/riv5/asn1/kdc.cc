// Ticket parts and the KDC exchange: EncTicketPart, KDC-REQ and KDC-REQ-BODY, KDC-REP and
// EncKDCRepPart.
#include <riv5int/asn1.h>

#include "prim.h"

namespace riv5::asn1 {

riv5_error_code dec_pvno_msgtype(Fields &f, uint8_t first_tag, riv5_msgtype expected,
                                 riv5_error_code bad_pvno) {
    Element el;
    riv5_int32 v = 0;
    RIV5_TRY(f.req(first_tag, el));
    RIV5_TRY(dec_int32(el, &v));
    if (v != RIV5_PVNO)
        return bad_pvno;
    RIV5_TRY(f.req(first_tag + 1, el));
    RIV5_TRY(dec_int32(el, &v));
    if (v != static_cast<riv5_int32>(expected))
        return RIV5_BADMSGTYPE;
    return 0;
}

void enc_pvno_msgtype(Writer &w, uint8_t first_tag, riv5_msgtype type) {
    w.begin_context(first_tag);
    enc_int32(w, RIV5_PVNO);
    w.end();
    w.begin_context(first_tag + 1);
    enc_int32(w, static_cast<riv5_int32>(type));
    w.end();
}

// ---- EncTicketPart ------------------------------------------------------------------------

static riv5_error_code dec_enc_tkt_part_fields(const Element &e, riv5_enc_tkt_part *p) {
    Reader r;
    RIV5_TRY(open_app_seq(e, RIV5_APP_ENC_TKT_PART, r));
    Fields f(r);
    Element el, realm;
    bool present = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_flags(el, &p->flags));
    RIV5_TRY(f.req(1, el));
    RIV5_TRY(dec_keyblock(el, &p->session));
    RIV5_TRY(f.req(2, realm));
    RIV5_TRY(f.req(3, el));
    RIV5_TRY(dec_principal(&realm, &el, &p->client));
    RIV5_TRY(f.req(4, el));
    RIV5_TRY(dec_transited(el, &p->transited));
    RIV5_TRY(f.req(5, el));
    RIV5_TRY(dec_time(el, &p->times.authtime));
    RIV5_TRY(f.opt(6, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &p->times.starttime));
    RIV5_TRY(f.req(7, el));
    RIV5_TRY(dec_time(el, &p->times.endtime));
    RIV5_TRY(f.opt(8, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &p->times.renew_till));
    RIV5_TRY(f.opt(9, el, present));
    if (present)
        RIV5_TRY(dec_addresses(el, &p->caddrs));
    RIV5_TRY(f.opt(10, el, present));
    if (present)
        RIV5_TRY(dec_authdata_list(el, &p->authorization_data));
    return f.finish();
}

riv5_error_code enc_enc_tkt_part(Writer &w, const riv5_enc_tkt_part *p) {
    if (!p || !p->session || !p->client)
        return EINVAL;
    w.begin_app(RIV5_APP_ENC_TKT_PART);
    w.begin_seq();
    w.begin_context(0);
    enc_flags(w, p->flags);
    w.end();
    w.begin_context(1);
    RIV5_TRY(enc_keyblock(w, p->session));
    w.end();
    w.begin_context(2);
    RIV5_TRY(enc_realm(w, p->client));
    w.end();
    w.begin_context(3);
    RIV5_TRY(enc_principal_name(w, p->client));
    w.end();
    w.begin_context(4);
    RIV5_TRY(enc_transited(w, &p->transited));
    w.end();
    w.begin_context(5);
    enc_time(w, p->times.authtime);
    w.end();
    if (p->times.starttime) {
        w.begin_context(6);
        enc_time(w, p->times.starttime);
        w.end();
    }
    w.begin_context(7);
    enc_time(w, p->times.endtime);
    w.end();
    if (p->times.renew_till) {
        w.begin_context(8);
        enc_time(w, p->times.renew_till);
        w.end();
    }
    if (list_len(p->caddrs)) {
        w.begin_context(9);
        RIV5_TRY(enc_addresses(w, p->caddrs));
        w.end();
    }
    if (list_len(p->authorization_data)) {
        w.begin_context(10);
        RIV5_TRY(enc_authdata_list(w, p->authorization_data));
        w.end();
    }
    w.end();
    w.end();
    return 0;
}

// ---- KDC-REQ-BODY -------------------------------------------------------------------------

riv5_error_code dec_kdc_req_body(const Element &e, riv5_kdc_req *req) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el, cname, realm, sname;
    bool has_cname = false, has_sname = false, present = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_flags(el, &req->kdc_options));
    RIV5_TRY(f.opt(1, cname, has_cname));
    RIV5_TRY(f.req(2, realm));
    RIV5_TRY(f.opt(3, sname, has_sname));
    if (has_cname)
        RIV5_TRY(dec_principal(&realm, &cname, &req->client));
    RIV5_TRY(dec_principal(&realm, has_sname ? &sname : nullptr, &req->server));
    RIV5_TRY(f.opt(4, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &req->from));
    RIV5_TRY(f.req(5, el));
    RIV5_TRY(dec_time(el, &req->till));
    RIV5_TRY(f.opt(6, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &req->rtime));
    RIV5_TRY(f.req(7, el));
    riv5_ui_4 nonce = 0;
    RIV5_TRY(dec_uint32(el, &nonce));
    req->nonce = static_cast<riv5_int32>(nonce);
    RIV5_TRY(f.req(8, el));
    {
        Reader et;
        RIV5_TRY(open_seq(el, et));
        size_t n = 0;
        for (Reader c = et; !c.empty(); n++) {
            Element x;
            RIV5_TRY(c.next(x));
        }
        req->ktype = static_cast<riv5_enctype *>(calloc(n ? n : 1, sizeof(riv5_enctype)));
        if (!req->ktype)
            return ENOMEM;
        for (size_t i = 0; i < n; i++) {
            Element x;
            RIV5_TRY(et.next(x));
            RIV5_TRY(dec_int32(x, &req->ktype[i]));
            req->nktypes = static_cast<int>(i + 1);
        }
    }
    RIV5_TRY(f.opt(9, el, present));
    if (present)
        RIV5_TRY(dec_addresses(el, &req->addresses));
    RIV5_TRY(f.opt(10, el, present));
    if (present)
        RIV5_TRY(dec_enc_data(el, &req->authorization_data));
    RIV5_TRY(f.opt(11, el, present));
    if (present)
        RIV5_TRY(dec_tickets(el, &req->second_ticket));
    return f.finish();
}

riv5_error_code enc_kdc_req_body(Writer &w, const riv5_kdc_req *req) {
    if (!req)
        return EINVAL;
    riv5_const_principal realm_of = req->server ? req->server : req->client;
    if (!realm_of || (req->nktypes > 0 && !req->ktype) || req->nktypes < 0)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_flags(w, req->kdc_options);
    w.end();
    if (req->client) {
        w.begin_context(1);
        RIV5_TRY(enc_principal_name(w, req->client));
        w.end();
    }
    w.begin_context(2);
    RIV5_TRY(enc_realm(w, realm_of));
    w.end();
    if (req->server && req->server->length > 0) {
        w.begin_context(3);
        RIV5_TRY(enc_principal_name(w, req->server));
        w.end();
    }
    if (req->from) {
        w.begin_context(4);
        enc_time(w, req->from);
        w.end();
    }
    w.begin_context(5);
    enc_time(w, req->till);
    w.end();
    if (req->rtime) {
        w.begin_context(6);
        enc_time(w, req->rtime);
        w.end();
    }
    w.begin_context(7);
    enc_uint32(w, static_cast<riv5_ui_4>(req->nonce));
    w.end();
    w.begin_context(8);
    w.begin_seq();
    for (int i = 0; i < req->nktypes; i++)
        enc_int32(w, req->ktype[i]);
    w.end();
    w.end();
    if (list_len(req->addresses)) {
        w.begin_context(9);
        RIV5_TRY(enc_addresses(w, req->addresses));
        w.end();
    }
    if (req->authorization_data.ciphertext.length) {
        w.begin_context(10);
        RIV5_TRY(enc_enc_data(w, &req->authorization_data));
        w.end();
    }
    if (list_len(req->second_ticket)) {
        w.begin_context(11);
        RIV5_TRY(enc_tickets(w, req->second_ticket));
        w.end();
    }
    w.end();
    return 0;
}

// ---- KDC-REQ ------------------------------------------------------------------------------

static riv5_error_code dec_kdc_req(const Element &e, riv5_msgtype type, riv5_kdc_req *req) {
    Reader r;
    RIV5_TRY(open_app_seq(e, static_cast<uint8_t>(type), r));
    Fields f(r);
    Element el;
    bool present = false;
    // The msg-type is kept as sent, whatever it says: the KDC checks it against the tag and
    // answers a mismatch with an error of its own.
    RIV5_TRY(f.req(1, el));
    riv5_int32 v = 0;
    RIV5_TRY(dec_int32(el, &v));
    if (v != RIV5_PVNO)
        return RIV5KDC_ERR_BAD_PVNO;
    RIV5_TRY(f.req(2, el));
    RIV5_TRY(dec_int32(el, &v));
    req->msg_type = static_cast<riv5_msgtype>(v);
    RIV5_TRY(f.opt(3, el, present));
    if (present)
        RIV5_TRY(dec_pa_data_list(el, &req->padata));
    RIV5_TRY(f.req(4, el));
    RIV5_TRY(dec_kdc_req_body(el, req));
    return f.finish();
}

static riv5_error_code enc_kdc_req(Writer &w, riv5_msgtype type, const riv5_kdc_req *req) {
    if (!req)
        return EINVAL;
    w.begin_app(static_cast<uint8_t>(type));
    w.begin_seq();
    enc_pvno_msgtype(w, 1, type);
    if (list_len(req->padata)) {
        w.begin_context(3);
        RIV5_TRY(enc_pa_data_list(w, req->padata));
        w.end();
    }
    w.begin_context(4);
    RIV5_TRY(enc_kdc_req_body(w, req));
    w.end();
    w.end();
    w.end();
    return 0;
}

// ---- EncKDCRepPart ------------------------------------------------------------------------

static riv5_error_code dec_enc_kdc_rep_part_fields(const Element &e, riv5_enc_kdc_rep_part *p) {
    // Either tag is accepted for either reply; the tag seen is kept in msg_type.
    uint8_t app = e.number;
    if (e.cls != kApplication ||
        (app != RIV5_APP_ENC_AS_REP_PART && app != RIV5_APP_ENC_TGS_REP_PART))
        return ASN1_BAD_ID;
    Reader r;
    RIV5_TRY(open_app_seq(e, app, r));
    p->msg_type = app == RIV5_APP_ENC_AS_REP_PART ? RIV5_AS_REP : RIV5_TGS_REP;
    Fields f(r);
    Element el, realm;
    bool present = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_keyblock(el, &p->session));
    RIV5_TRY(f.req(1, el));
    RIV5_TRY(dec_last_req(el, &p->last_req));
    RIV5_TRY(f.req(2, el));
    riv5_ui_4 nonce = 0;
    RIV5_TRY(dec_uint32(el, &nonce));
    p->nonce = static_cast<riv5_int32>(nonce);
    RIV5_TRY(f.opt(3, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &p->key_exp));
    RIV5_TRY(f.req(4, el));
    RIV5_TRY(dec_flags(el, &p->flags));
    RIV5_TRY(f.req(5, el));
    RIV5_TRY(dec_time(el, &p->times.authtime));
    RIV5_TRY(f.opt(6, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &p->times.starttime));
    RIV5_TRY(f.req(7, el));
    RIV5_TRY(dec_time(el, &p->times.endtime));
    RIV5_TRY(f.opt(8, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &p->times.renew_till));
    RIV5_TRY(f.req(9, realm));
    RIV5_TRY(f.req(10, el));
    RIV5_TRY(dec_principal(&realm, &el, &p->server));
    RIV5_TRY(f.opt(11, el, present));
    if (present)
        RIV5_TRY(dec_addresses(el, &p->caddrs));
    RIV5_TRY(f.opt(12, el, present));
    if (present)
        RIV5_TRY(dec_pa_data_list(el, &p->enc_padata));
    return f.finish();
}

riv5_error_code enc_enc_kdc_rep_part_tagged(Writer &w, const riv5_enc_kdc_rep_part *p,
                                            uint8_t app) {
    if (!p || !p->session || !p->server)
        return EINVAL;
    w.begin_app(app);
    w.begin_seq();
    w.begin_context(0);
    RIV5_TRY(enc_keyblock(w, p->session));
    w.end();
    w.begin_context(1);
    RIV5_TRY(enc_last_req(w, p->last_req));
    w.end();
    w.begin_context(2);
    enc_uint32(w, static_cast<riv5_ui_4>(p->nonce));
    w.end();
    if (p->key_exp) {
        w.begin_context(3);
        enc_time(w, p->key_exp);
        w.end();
    }
    w.begin_context(4);
    enc_flags(w, p->flags);
    w.end();
    w.begin_context(5);
    enc_time(w, p->times.authtime);
    w.end();
    if (p->times.starttime) {
        w.begin_context(6);
        enc_time(w, p->times.starttime);
        w.end();
    }
    w.begin_context(7);
    enc_time(w, p->times.endtime);
    w.end();
    if (p->times.renew_till) {
        w.begin_context(8);
        enc_time(w, p->times.renew_till);
        w.end();
    }
    w.begin_context(9);
    RIV5_TRY(enc_realm(w, p->server));
    w.end();
    w.begin_context(10);
    RIV5_TRY(enc_principal_name(w, p->server));
    w.end();
    if (list_len(p->caddrs)) {
        w.begin_context(11);
        RIV5_TRY(enc_addresses(w, p->caddrs));
        w.end();
    }
    if (list_len(p->enc_padata)) {
        w.begin_context(12);
        RIV5_TRY(enc_pa_data_list(w, p->enc_padata));
        w.end();
    }
    w.end();
    w.end();
    return 0;
}

// ---- KDC-REP ------------------------------------------------------------------------------

static riv5_error_code dec_kdc_rep(const Element &e, riv5_msgtype type, riv5_kdc_rep *rep) {
    Reader r;
    RIV5_TRY(open_app_seq(e, static_cast<uint8_t>(type), r));
    Fields f(r);
    Element el, realm;
    bool present = false;
    RIV5_TRY(dec_pvno_msgtype(f, 0, type, RIV5KDC_ERR_BAD_PVNO));
    rep->msg_type = type;
    RIV5_TRY(f.opt(2, el, present));
    if (present)
        RIV5_TRY(dec_pa_data_list(el, &rep->padata));
    RIV5_TRY(f.req(3, realm));
    RIV5_TRY(f.req(4, el));
    RIV5_TRY(dec_principal(&realm, &el, &rep->client));
    RIV5_TRY(f.req(5, el));
    RIV5_TRY(dec_ticket(el, &rep->ticket));
    RIV5_TRY(f.req(6, el));
    RIV5_TRY(dec_enc_data(el, &rep->enc_part));
    return f.finish();
}

static riv5_error_code enc_kdc_rep(Writer &w, riv5_msgtype type, const riv5_kdc_rep *rep) {
    if (!rep || !rep->client || !rep->ticket)
        return EINVAL;
    w.begin_app(static_cast<uint8_t>(type));
    w.begin_seq();
    enc_pvno_msgtype(w, 0, type);
    if (list_len(rep->padata)) {
        w.begin_context(2);
        RIV5_TRY(enc_pa_data_list(w, rep->padata));
        w.end();
    }
    w.begin_context(3);
    RIV5_TRY(enc_realm(w, rep->client));
    w.end();
    w.begin_context(4);
    RIV5_TRY(enc_principal_name(w, rep->client));
    w.end();
    w.begin_context(5);
    RIV5_TRY(enc_ticket(w, rep->ticket));
    w.end();
    w.begin_context(6);
    RIV5_TRY(enc_enc_data(w, &rep->enc_part));
    w.end();
    w.end();
    w.end();
    return 0;
}

}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {

riv5_error_code encode_riv5_ticket(const riv5_ticket *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_ticket(w, rep); });
}

riv5_error_code decode_riv5_ticket(const riv5_data *code, riv5_ticket **rep) {
    return decode_with(code, rep, [](const Element &e, riv5_ticket **out) {
        return dec_ticket(e, out);
    });
}

riv5_error_code riv5_decode_ticket(const riv5_data *code, riv5_ticket **rep) {
    return decode_riv5_ticket(code, rep);
}

riv5_error_code encode_riv5_enc_tkt_part(const riv5_enc_tkt_part *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_enc_tkt_part(w, rep); });
}

riv5_error_code decode_riv5_enc_tkt_part(const riv5_data *code, riv5_enc_tkt_part **rep) {
    return decode_with(code, rep, [](const Element &e, riv5_enc_tkt_part **out) {
        return decode_record(
            out, [&](riv5_enc_tkt_part *p) { return dec_enc_tkt_part_fields(e, p); },
            free_enc_tkt_part);
        },
        Trailing::ignore);
}

static riv5_error_code decode_kdc_req_as(const riv5_data *code, riv5_kdc_req **rep,
                                         riv5_msgtype type) {
    return decode_with(code, rep, [type](const Element &e, riv5_kdc_req **out) {
        return decode_record(
            out, [&](riv5_kdc_req *p) { return dec_kdc_req(e, type, p); }, free_kdc_req);
    });
}

riv5_error_code encode_riv5_as_req(const riv5_kdc_req *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_kdc_req(w, RIV5_AS_REQ, rep); });
}

riv5_error_code decode_riv5_as_req(const riv5_data *code, riv5_kdc_req **rep) {
    return decode_kdc_req_as(code, rep, RIV5_AS_REQ);
}

riv5_error_code encode_riv5_tgs_req(const riv5_kdc_req *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_kdc_req(w, RIV5_TGS_REQ, rep); });
}

riv5_error_code decode_riv5_tgs_req(const riv5_data *code, riv5_kdc_req **rep) {
    return decode_kdc_req_as(code, rep, RIV5_TGS_REQ);
}

riv5_error_code encode_riv5_kdc_req_body(const riv5_kdc_req *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_kdc_req_body(w, rep); });
}

riv5_error_code decode_riv5_kdc_req_body(const riv5_data *code, riv5_kdc_req **rep) {
    return decode_with(code, rep, [](const Element &e, riv5_kdc_req **out) {
        return decode_record(
            out, [&](riv5_kdc_req *p) { return dec_kdc_req_body(e, p); }, free_kdc_req);
    });
}

static riv5_error_code decode_kdc_rep_as(const riv5_data *code, riv5_kdc_rep **rep,
                                         riv5_msgtype type) {
    return decode_with(code, rep, [type](const Element &e, riv5_kdc_rep **out) {
        return decode_record(
            out, [&](riv5_kdc_rep *p) { return dec_kdc_rep(e, type, p); }, free_kdc_rep);
    });
}

riv5_error_code encode_riv5_as_rep(const riv5_kdc_rep *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_kdc_rep(w, RIV5_AS_REP, rep); });
}

riv5_error_code decode_riv5_as_rep(const riv5_data *code, riv5_kdc_rep **rep) {
    return decode_kdc_rep_as(code, rep, RIV5_AS_REP);
}

riv5_error_code encode_riv5_tgs_rep(const riv5_kdc_rep *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_kdc_rep(w, RIV5_TGS_REP, rep); });
}

riv5_error_code decode_riv5_tgs_rep(const riv5_data *code, riv5_kdc_rep **rep) {
    return decode_kdc_rep_as(code, rep, RIV5_TGS_REP);
}

riv5_error_code encode_riv5_enc_kdc_rep_part(const riv5_enc_kdc_rep_part *rep,
                                             riv5_data **code) {
    if (!rep)
        return EINVAL;
    uint8_t app = rep->msg_type == RIV5_TGS_REP ? RIV5_APP_ENC_TGS_REP_PART
                                                : RIV5_APP_ENC_AS_REP_PART;
    return encode_with(code, [&](Writer &w) { return enc_enc_kdc_rep_part_tagged(w, rep, app); });
}

riv5_error_code decode_riv5_enc_kdc_rep_part(const riv5_data *code,
                                             riv5_enc_kdc_rep_part **rep) {
    return decode_with(code, rep, [](const Element &e, riv5_enc_kdc_rep_part **out) {
        return decode_record(
            out, [&](riv5_enc_kdc_rep_part *p) { return dec_enc_kdc_rep_part_fields(e, p); },
            free_enc_kdc_rep_part);
        },
        Trailing::ignore);
}

}  // extern "C"

extern "C" riv5_error_code riv5int_encode_enc_kdc_rep_part_tag(const riv5_enc_kdc_rep_part *rep,
                                                               int app_tag, riv5_data **code) {
    if (app_tag != RIV5_APP_ENC_AS_REP_PART && app_tag != RIV5_APP_ENC_TGS_REP_PART)
        return EINVAL;
    return encode_with(code, [&](Writer &w) {
        return enc_enc_kdc_rep_part_tagged(w, rep, static_cast<uint8_t>(app_tag));
    });
}
