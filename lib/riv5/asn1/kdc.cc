// Ticket parts and the KDC exchange: EncTicketPart, KDC-REQ and KDC-REQ-BODY, KDC-REP and
// EncKDCRepPart.
#include <riv5int/asn1.h>

#include "fields.h"

namespace riv5::asn1 {

// Reads the version at first_tag and the message type at the tag after it: dec_kdc_req passes 1
// and gets tags 1 and 2, dec_kdc_rep passes 0 and gets tags 0 and 1. f is taken by reference, so
// the caller carries on with the field that follows. The version is compared first, so a message
// wrong in both respects yields bad_pvno and not RIV5_BADMSGTYPE.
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

// Mirrors dec_pvno_msgtype and must be given the same first_tag as the matching decoder. It writes
// just the two tagged fields, so the caller must already have opened the enclosing SEQUENCE.
void enc_pvno_msgtype(Writer &w, uint8_t first_tag, riv5_msgtype type) {
    w.begin_context(first_tag);
    enc_int32(w, RIV5_PVNO);
    w.end();
    w.begin_context(first_tag + 1);
    enc_int32(w, static_cast<riv5_int32>(type));
    w.end();
}

namespace {

using Times = riv5_ticket_times;

// ---- EncTicketPart ------------------------------------------------------------------------

using E = riv5_enc_tkt_part;
using EncTktPart =
    Seq<E, App<RIV5_APP_ENC_TKT_PART>, Req<0, Flags, &E::flags>, Req<1, KeyPtr, &E::session>,
        PrincipalAt<2, 3, true, &E::client>, Req<4, Transited, &E::transited>,
        Req<5, Time, &E::times, &Times::authtime>, Opt<6, Time, &E::times, &Times::starttime>,
        Req<7, Time, &E::times, &Times::endtime>, Opt<8, Time, &E::times, &Times::renew_till>,
        Opt<9, Addresses, &E::caddrs>, Opt<10, AuthData, &E::authorization_data>>;

// ---- KDC-REQ-BODY -------------------------------------------------------------------------

using Q = riv5_kdc_req;

// cname [1], realm [2], sname [3]: both names are of the one realm; a request without sname
// still has a server, of that realm alone.
struct ReqNames {
    static riv5_error_code dec(FieldWalk &f, Q *req) {
        Element &cname = f.el, realm, sname;
        bool has_cname = false, has_sname = false;
        RIV5_TRY(f.opt(1, cname, has_cname));
        RIV5_TRY(f.req(2, realm));
        RIV5_TRY(f.opt(3, sname, has_sname));
        if (has_cname)
            RIV5_TRY(dec_principal(&realm, &cname, &req->client));
        return dec_principal(&realm, has_sname ? &sname : nullptr, &req->server);
    }
    static riv5_error_code enc(Writer &w, const Q *req) {
        if (req->client) {
            w.begin_context(1);
            RIV5_TRY(enc_principal_name(w, req->client));
            w.end();
        }
        w.begin_context(2);
        RIV5_TRY(enc_realm(w, req->server ? req->server : req->client));
        w.end();
        if (req->server && req->server->length > 0) {
            w.begin_context(3);
            RIV5_TRY(enc_principal_name(w, req->server));
            w.end();
        }
        return 0;
    }
};

struct SetIfCiphertext {
    static bool set(const riv5_enc_data &d) { return d.ciphertext.length != 0; }
};
using EncAuthData = Codec<riv5_enc_data, dec_enc_data, enc_enc_data, SetIfCiphertext>;

using KdcReqBody =
    Seq<Q, Plain, Req<0, Flags, &Q::kdc_options>, ReqNames, Opt<4, Time, &Q::from>,
        Req<5, Time, &Q::till>, Opt<6, Time, &Q::rtime>, Req<7, Nonce, &Q::nonce>,
        ArrayAt<8, Int32, &Q::ktype, &Q::nktypes, 1>, Opt<9, Addresses, &Q::addresses>,
        Opt<10, EncAuthData, &Q::authorization_data>, Opt<11, Tickets, &Q::second_ticket>>;

struct KdcReqBodyIn {
    static riv5_error_code dec(const Element &e, Q *req) { return dec_kdc_req_body(e, req); }
    static riv5_error_code enc(Writer &w, const Q *req) { return enc_kdc_req_body(w, req); }
};

// ---- KDC-REQ ------------------------------------------------------------------------------

// pvno [1] and msg-type [2]. The msg-type is kept as sent, whatever it says: the KDC checks it
// against the tag and answers a mismatch with an error of its own.
template <riv5_msgtype Type> struct ReqHead {
    static riv5_error_code dec(FieldWalk &f, Q *req) {
        RIV5_TRY((Pvno<1, RIV5KDC_ERR_BAD_PVNO>::dec(f, req)));
        Element &el = f.el;
        riv5_int32 v = 0;
        RIV5_TRY(f.req(2, el));
        RIV5_TRY(dec_int32(el, &v));
        req->msg_type = static_cast<riv5_msgtype>(v);
        return 0;
    }
    static riv5_error_code enc(Writer &w, const Q *) {
        enc_pvno_msgtype(w, 1, Type);
        return 0;
    }
};

template <riv5_msgtype Type>
using KdcReq = Seq<Q, App<Type>, ReqHead<Type>, Opt<3, PaDataList, &Q::padata>,
                   Inline<4, KdcReqBodyIn>>;

// ---- EncKDCRepPart ------------------------------------------------------------------------

using K = riv5_enc_kdc_rep_part;
using EncKdcRepPart =
    Seq<K, Plain, Req<0, KeyPtr, &K::session>, Req<1, LastReq, &K::last_req>,
        Req<2, Nonce, &K::nonce>, Opt<3, Time, &K::key_exp>, Req<4, Flags, &K::flags>,
        Req<5, Time, &K::times, &Times::authtime>, Opt<6, Time, &K::times, &Times::starttime>,
        Req<7, Time, &K::times, &Times::endtime>, Opt<8, Time, &K::times, &Times::renew_till>,
        PrincipalAt<9, 10, true, &K::server>, Opt<11, Addresses, &K::caddrs>,
        Opt<12, PaDataList, &K::enc_padata>>;

riv5_error_code dec_enc_kdc_rep_part_fields(const Element &e, K *p) {
    // Either tag is accepted for either reply; the tag seen is kept in msg_type.
    uint8_t app = e.number;
    if (e.cls != kApplication ||
        (app != RIV5_APP_ENC_AS_REP_PART && app != RIV5_APP_ENC_TGS_REP_PART))
        return ASN1_BAD_ID;
    Reader r;
    RIV5_TRY(open_app_seq(e, app, r));
    p->msg_type = app == RIV5_APP_ENC_AS_REP_PART ? RIV5_AS_REP : RIV5_TGS_REP;
    return EncKdcRepPart::dec_fields(r, p);
}

// ---- KDC-REP ------------------------------------------------------------------------------

using P = riv5_kdc_rep;
template <riv5_msgtype Type>
using KdcRep = Seq<P, App<Type>, PvnoMsgtype<0, Type, RIV5KDC_ERR_BAD_PVNO, &P::msg_type>,
                   Opt<2, PaDataList, &P::padata>, PrincipalAt<3, 4, true, &P::client>,
                   Req<5, TicketPtr, &P::ticket>, Req<6, EncData, &P::enc_part>>;

}  // namespace

riv5_error_code enc_enc_tkt_part(Writer &w, const riv5_enc_tkt_part *p) {
    return EncTktPart::enc(w, p);
}

riv5_error_code dec_kdc_req_body(const Element &e, riv5_kdc_req *req) {
    return KdcReqBody::dec(e, req);
}

riv5_error_code enc_kdc_req_body(Writer &w, const riv5_kdc_req *req) {
    if (!req)
        return EINVAL;
    if (!(req->server ? req->server : req->client) || (req->nktypes > 0 && !req->ktype) ||
        req->nktypes < 0)
        return EINVAL;
    return KdcReqBody::enc(w, req);
}

riv5_error_code enc_enc_kdc_rep_part_tagged(Writer &w, const riv5_enc_kdc_rep_part *p,
                                            uint8_t app) {
    if (!p)
        return EINVAL;
    w.begin_app(app);
    RIV5_TRY(EncKdcRepPart::enc(w, p));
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

// A second exported name for the same decoder, with the same results and ownership.
riv5_error_code riv5_decode_ticket(const riv5_data *code, riv5_ticket **rep) {
    return decode_riv5_ticket(code, rep);
}

RIV5INT_DEFINE_PART_CODEC(enc_tkt_part, riv5_enc_tkt_part, enc_enc_tkt_part, EncTktPart::dec,
                          riv5_free_enc_tkt_part)

// The requests read BER (see kRequestMode).
RIV5INT_DEFINE_CODEC_WITH(as_req, riv5_kdc_req, KdcReq<RIV5_AS_REQ>::enc, KdcReq<RIV5_AS_REQ>::dec,
                          riv5_free_kdc_req, Trailing::refuse, kRequestMode)
RIV5INT_DEFINE_CODEC_WITH(tgs_req, riv5_kdc_req, KdcReq<RIV5_TGS_REQ>::enc,
                          KdcReq<RIV5_TGS_REQ>::dec, riv5_free_kdc_req, Trailing::refuse,
                          kRequestMode)
RIV5INT_DEFINE_CODEC_WITH(kdc_req_body, riv5_kdc_req, enc_kdc_req_body, dec_kdc_req_body,
                          riv5_free_kdc_req, Trailing::refuse, kRequestMode)

RIV5INT_DEFINE_CODEC(as_rep, riv5_kdc_rep, KdcRep<RIV5_AS_REP>::enc, KdcRep<RIV5_AS_REP>::dec,
                     riv5_free_kdc_rep)
RIV5INT_DEFINE_CODEC(tgs_rep, riv5_kdc_rep, KdcRep<RIV5_TGS_REP>::enc, KdcRep<RIV5_TGS_REP>::dec,
                     riv5_free_kdc_rep)

riv5_error_code encode_riv5_enc_kdc_rep_part(const riv5_enc_kdc_rep_part *rep,
                                             riv5_data **code) {
    // Tested here although the tagged encoder also rejects null, because msg_type is read before
    // that encoder runs.
    if (!rep)
        return EINVAL;
    // Any msg_type other than RIV5_TGS_REP, including one left unset, selects the AS tag. A
    // decoded part keeps its tag when encoded again, since the decoder sets msg_type from the tag
    // it saw.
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

// Lets the caller choose the tag outright, whatever rep->msg_type says;
// encode_riv5_enc_kdc_rep_part derives it from the record.
extern "C" riv5_error_code riv5int_encode_enc_kdc_rep_part_tag(const riv5_enc_kdc_rep_part *rep,
                                                               int app_tag, riv5_data **code) {
    // Compared as an int, before the narrowing cast below. A value 256 above a valid tag would
    // become that tag in a uint8_t; here it is refused with EINVAL.
    if (app_tag != RIV5_APP_ENC_AS_REP_PART && app_tag != RIV5_APP_ENC_TGS_REP_PART)
        return EINVAL;
    return encode_with(code, [&](Writer &w) {
        return enc_enc_kdc_rep_part_tagged(w, rep, static_cast<uint8_t>(app_tag));
    });
}
