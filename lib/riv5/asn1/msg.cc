// Application messages: KRB-SAFE, KRB-PRIV and EncKrbPrivPart, KRB-CRED and EncKrbCredPart,
// KRB-ERROR.
#include "prim.h"

namespace riv5::asn1 {

// user-data [0], timestamp [1], usec [2], seq-number [3], s-address [4], r-address [5]: the
// common body of KRB-SAFE-BODY and EncKrbPrivPart.
struct Body {
    riv5_data *user_data;
    riv5_timestamp *timestamp;
    riv5_int32 *usec;
    riv5_ui_4 *seq_number;
    riv5_address **s_address;
    riv5_address **r_address;
};

static riv5_error_code dec_body(Reader r, const Body &b) {
    Fields f(r);
    Element el;
    bool present = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_octets(el, b.user_data));
    RIV5_TRY(f.opt(1, el, present));
    if (present)
        RIV5_TRY(dec_time(el, b.timestamp));
    RIV5_TRY(f.opt(2, el, present));
    if (present)
        RIV5_TRY(dec_usec(el, b.usec));
    RIV5_TRY(f.opt(3, el, present));
    if (present)
        RIV5_TRY(dec_uint32(el, b.seq_number));
    RIV5_TRY(f.req(4, el));
    RIV5_TRY(dec_address(el, b.s_address));
    RIV5_TRY(f.opt(5, el, present));
    if (present)
        RIV5_TRY(dec_address(el, b.r_address));
    return f.finish();
}

static riv5_error_code enc_body(Writer &w, const riv5_data &user_data, riv5_timestamp timestamp,
                                riv5_int32 usec, riv5_ui_4 seq, const riv5_address *s,
                                const riv5_address *r) {
    if (!s)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_octets(w, bytes_of(user_data));
    w.end();
    if (timestamp) {
        w.begin_context(1);
        enc_time(w, timestamp);
        w.end();
        w.begin_context(2);
        enc_int32(w, usec);
        w.end();
    }
    if (seq) {
        w.begin_context(3);
        enc_uint32(w, seq);
        w.end();
    }
    w.begin_context(4);
    RIV5_TRY(enc_address(w, s));
    w.end();
    if (r) {
        w.begin_context(5);
        RIV5_TRY(enc_address(w, r));
        w.end();
    }
    w.end();
    return 0;
}

// ---- KRB-SAFE -----------------------------------------------------------------------------

static riv5_error_code dec_safe(const Element &e, riv5_safe *s) {
    Reader r;
    RIV5_TRY(open_app_seq(e, RIV5_SAFE, r));
    Fields f(r);
    Element el;
    RIV5_TRY(dec_pvno_msgtype(f, 0, RIV5_SAFE, RIV5KRB_AP_ERR_BADVERSION));
    RIV5_TRY(f.req(2, el));
    Reader body;
    RIV5_TRY(open_seq(el, body));
    RIV5_TRY(dec_body(body, Body{&s->user_data, &s->timestamp, &s->usec, &s->seq_number,
                                 &s->s_address, &s->r_address}));
    RIV5_TRY(f.req(3, el));
    s->checksum = alloc_zeroed<riv5_checksum>();
    if (!s->checksum)
        return ENOMEM;
    RIV5_TRY(dec_checksum(el, s->checksum));
    return f.finish();
}

static riv5_error_code enc_safe(Writer &w, const riv5_safe *s) {
    if (!s || !s->checksum)
        return EINVAL;
    w.begin_app(RIV5_SAFE);
    w.begin_seq();
    enc_pvno_msgtype(w, 0, RIV5_SAFE);
    w.begin_context(2);
    RIV5_TRY(enc_body(w, s->user_data, s->timestamp, s->usec, s->seq_number, s->s_address,
                      s->r_address));
    w.end();
    w.begin_context(3);
    RIV5_TRY(enc_checksum(w, s->checksum));
    w.end();
    w.end();
    w.end();
    return 0;
}

// ---- KRB-PRIV -----------------------------------------------------------------------------

static riv5_error_code dec_priv(const Element &e, riv5_priv *p) {
    Reader r;
    RIV5_TRY(open_app_seq(e, RIV5_PRIV, r));
    Fields f(r);
    Element el;
    RIV5_TRY(dec_pvno_msgtype(f, 0, RIV5_PRIV, RIV5KRB_AP_ERR_BADVERSION));
    RIV5_TRY(f.req(3, el));
    RIV5_TRY(dec_enc_data(el, &p->enc_part));
    return f.finish();
}

static riv5_error_code enc_priv(Writer &w, const riv5_priv *p) {
    if (!p)
        return EINVAL;
    w.begin_app(RIV5_PRIV);
    w.begin_seq();
    enc_pvno_msgtype(w, 0, RIV5_PRIV);
    w.begin_context(3);
    RIV5_TRY(enc_enc_data(w, &p->enc_part));
    w.end();
    w.end();
    w.end();
    return 0;
}

static riv5_error_code dec_enc_priv_part(const Element &e, riv5_priv_enc_part *p) {
    Reader r;
    RIV5_TRY(open_app_seq(e, RIV5_APP_ENC_PRIV_PART, r));
    return dec_body(r, Body{&p->user_data, &p->timestamp, &p->usec, &p->seq_number,
                            &p->s_address, &p->r_address});
}

static riv5_error_code enc_enc_priv_part(Writer &w, const riv5_priv_enc_part *p) {
    if (!p)
        return EINVAL;
    w.begin_app(RIV5_APP_ENC_PRIV_PART);
    // The body is itself the SEQUENCE inside the application tag.
    RIV5_TRY(enc_body(w, p->user_data, p->timestamp, p->usec, p->seq_number, p->s_address,
                      p->r_address));
    w.end();
    return 0;
}

// ---- KRB-CRED -----------------------------------------------------------------------------

static riv5_error_code dec_cred(const Element &e, riv5_cred *c) {
    Reader r;
    RIV5_TRY(open_app_seq(e, RIV5_CRED, r));
    Fields f(r);
    Element el;
    RIV5_TRY(dec_pvno_msgtype(f, 0, RIV5_CRED, RIV5KRB_AP_ERR_BADVERSION));
    RIV5_TRY(f.req(2, el));
    RIV5_TRY(dec_tickets(el, &c->tickets));
    RIV5_TRY(f.req(3, el));
    RIV5_TRY(dec_enc_data(el, &c->enc_part));
    return f.finish();
}

static riv5_error_code enc_cred(Writer &w, const riv5_cred *c) {
    if (!c)
        return EINVAL;
    w.begin_app(RIV5_CRED);
    w.begin_seq();
    enc_pvno_msgtype(w, 0, RIV5_CRED);
    w.begin_context(2);
    RIV5_TRY(enc_tickets(w, c->tickets));
    w.end();
    w.begin_context(3);
    RIV5_TRY(enc_enc_data(w, &c->enc_part));
    w.end();
    w.end();
    w.end();
    return 0;
}

static void free_cred_info(riv5_cred_info *ci) {
    if (!ci)
        return;
    free_keyblock(ci->session);
    free_principal(ci->client);
    free_principal(ci->server);
    free_addresses(ci->caddrs);
    free(ci);
}

static void free_cred_infos(riv5_cred_info **list) {
    for (size_t i = 0; list && list[i]; i++)
        free_cred_info(list[i]);
    free(list);
}

static riv5_error_code dec_cred_info_fields(const Element &e, riv5_cred_info *ci) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el, prealm, pname, srealm, sname;
    bool present = false, has_prealm = false, has_pname = false, has_srealm = false,
         has_sname = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_keyblock(el, &ci->session));
    RIV5_TRY(f.opt(1, prealm, has_prealm));
    RIV5_TRY(f.opt(2, pname, has_pname));
    if (has_prealm || has_pname)
        RIV5_TRY(dec_principal(has_prealm ? &prealm : nullptr, has_pname ? &pname : nullptr,
                               &ci->client));
    RIV5_TRY(f.opt(3, el, present));
    if (present)
        RIV5_TRY(dec_flags(el, &ci->flags));
    RIV5_TRY(f.opt(4, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &ci->times.authtime));
    RIV5_TRY(f.opt(5, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &ci->times.starttime));
    RIV5_TRY(f.opt(6, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &ci->times.endtime));
    RIV5_TRY(f.opt(7, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &ci->times.renew_till));
    RIV5_TRY(f.opt(8, srealm, has_srealm));
    RIV5_TRY(f.opt(9, sname, has_sname));
    if (has_srealm || has_sname)
        RIV5_TRY(dec_principal(has_srealm ? &srealm : nullptr, has_sname ? &sname : nullptr,
                               &ci->server));
    RIV5_TRY(f.opt(10, el, present));
    if (present)
        RIV5_TRY(dec_addresses(el, &ci->caddrs));
    return f.finish();
}

static riv5_error_code dec_cred_info(const Element &e, riv5_cred_info **out) {
    return decode_record(
        out, [&](riv5_cred_info *ci) { return dec_cred_info_fields(e, ci); }, free_cred_info);
}

static riv5_error_code enc_cred_info(Writer &w, const riv5_cred_info *ci) {
    if (!ci || !ci->session)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    RIV5_TRY(enc_keyblock(w, ci->session));
    w.end();
    if (ci->client) {
        w.begin_context(1);
        RIV5_TRY(enc_realm(w, ci->client));
        w.end();
        w.begin_context(2);
        RIV5_TRY(enc_principal_name(w, ci->client));
        w.end();
    }
    w.begin_context(3);
    enc_flags(w, ci->flags);
    w.end();
    const riv5_timestamp times[4] = {ci->times.authtime, ci->times.starttime, ci->times.endtime,
                                     ci->times.renew_till};
    for (uint8_t i = 0; i < 4; i++) {
        if (times[i]) {
            w.begin_context(4 + i);
            enc_time(w, times[i]);
            w.end();
        }
    }
    if (ci->server) {
        w.begin_context(8);
        RIV5_TRY(enc_realm(w, ci->server));
        w.end();
        w.begin_context(9);
        RIV5_TRY(enc_principal_name(w, ci->server));
        w.end();
    }
    if (list_len(ci->caddrs)) {
        w.begin_context(10);
        RIV5_TRY(enc_addresses(w, ci->caddrs));
        w.end();
    }
    w.end();
    return 0;
}

static riv5_error_code dec_enc_cred_part(const Element &e, riv5_cred_enc_part *p) {
    Reader r;
    RIV5_TRY(open_app_seq(e, RIV5_APP_ENC_CRED_PART, r));
    Fields f(r);
    Element el;
    bool present = false;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_list<riv5_cred_info>(el, &p->ticket_info, dec_cred_info, free_cred_infos));
    RIV5_TRY(f.opt(1, el, present));
    if (present) {
        riv5_ui_4 nonce = 0;
        RIV5_TRY(dec_uint32(el, &nonce));
        p->nonce = static_cast<riv5_int32>(nonce);
    }
    RIV5_TRY(f.opt(2, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &p->timestamp));
    RIV5_TRY(f.opt(3, el, present));
    if (present)
        RIV5_TRY(dec_usec(el, &p->usec));
    RIV5_TRY(f.opt(4, el, present));
    if (present)
        RIV5_TRY(dec_address(el, &p->s_address));
    RIV5_TRY(f.opt(5, el, present));
    if (present)
        RIV5_TRY(dec_address(el, &p->r_address));
    return f.finish();
}

static riv5_error_code enc_enc_cred_part(Writer &w, const riv5_cred_enc_part *p) {
    if (!p)
        return EINVAL;
    w.begin_app(RIV5_APP_ENC_CRED_PART);
    w.begin_seq();
    w.begin_context(0);
    w.begin_seq();
    for (size_t i = 0; p->ticket_info && p->ticket_info[i]; i++)
        RIV5_TRY(enc_cred_info(w, p->ticket_info[i]));
    w.end();
    w.end();
    if (p->nonce) {
        w.begin_context(1);
        enc_uint32(w, static_cast<riv5_ui_4>(p->nonce));
        w.end();
    }
    if (p->timestamp) {
        w.begin_context(2);
        enc_time(w, p->timestamp);
        w.end();
        w.begin_context(3);
        enc_int32(w, p->usec);
        w.end();
    }
    if (p->s_address) {
        w.begin_context(4);
        RIV5_TRY(enc_address(w, p->s_address));
        w.end();
    }
    if (p->r_address) {
        w.begin_context(5);
        RIV5_TRY(enc_address(w, p->r_address));
        w.end();
    }
    w.end();
    w.end();
    return 0;
}

// ---- KRB-ERROR ----------------------------------------------------------------------------

static riv5_error_code dec_error(const Element &e, riv5_error *er) {
    Reader r;
    RIV5_TRY(open_app_seq(e, RIV5_ERROR, r));
    Fields f(r);
    Element el, crealm, cname, realm, sname;
    bool present = false, has_crealm = false, has_cname = false;
    RIV5_TRY(dec_pvno_msgtype(f, 0, RIV5_ERROR, RIV5KRB_AP_ERR_BADVERSION));
    RIV5_TRY(f.opt(2, el, present));
    if (present)
        RIV5_TRY(dec_time(el, &er->ctime));
    RIV5_TRY(f.opt(3, el, present));
    if (present)
        RIV5_TRY(dec_usec(el, &er->cusec));
    RIV5_TRY(f.req(4, el));
    RIV5_TRY(dec_time(el, &er->stime));
    RIV5_TRY(f.req(5, el));
    RIV5_TRY(dec_usec(el, &er->susec));
    RIV5_TRY(f.req(6, el));
    riv5_int32 code = 0;
    RIV5_TRY(dec_int32(el, &code));
    er->error = static_cast<riv5_ui_4>(code);
    RIV5_TRY(f.opt(7, crealm, has_crealm));
    RIV5_TRY(f.opt(8, cname, has_cname));
    if (has_crealm || has_cname)
        RIV5_TRY(dec_principal(has_crealm ? &crealm : nullptr, has_cname ? &cname : nullptr,
                               &er->client));
    RIV5_TRY(f.req(9, realm));
    RIV5_TRY(f.req(10, sname));
    RIV5_TRY(dec_principal(&realm, &sname, &er->server));
    RIV5_TRY(f.opt(11, el, present));
    if (present)
        RIV5_TRY(dec_gstring(el, &er->text));
    else
        RIV5_TRY(make_data(Bytes(), &er->text));
    RIV5_TRY(f.opt(12, el, present));
    if (present)
        RIV5_TRY(dec_octets(el, &er->e_data));
    return f.finish();
}

static riv5_error_code enc_error(Writer &w, const riv5_error *er) {
    if (!er)
        return EINVAL;
    w.begin_app(RIV5_ERROR);
    w.begin_seq();
    enc_pvno_msgtype(w, 0, RIV5_ERROR);
    if (er->ctime) {
        w.begin_context(2);
        enc_time(w, er->ctime);
        w.end();
        w.begin_context(3);
        enc_int32(w, er->cusec);
        w.end();
    }
    w.begin_context(4);
    enc_time(w, er->stime);
    w.end();
    w.begin_context(5);
    enc_int32(w, er->susec);
    w.end();
    w.begin_context(6);
    enc_int32(w, static_cast<riv5_int32>(er->error));
    w.end();
    if (er->client) {
        w.begin_context(7);
        RIV5_TRY(enc_realm(w, er->client));
        w.end();
        w.begin_context(8);
        RIV5_TRY(enc_principal_name(w, er->client));
        w.end();
    }
    // Without a server the answer still goes out: the client's realm (or an empty one) and an
    // empty name.
    w.begin_context(9);
    if (er->server)
        RIV5_TRY(enc_realm(w, er->server));
    else if (er->client)
        RIV5_TRY(enc_realm(w, er->client));
    else
        enc_gstring(w, Bytes());
    w.end();
    w.begin_context(10);
    if (er->server) {
        RIV5_TRY(enc_principal_name(w, er->server));
    } else {
        riv5_principal_data empty{};
        RIV5_TRY(enc_principal_name(w, &empty));
    }
    w.end();
    if (er->text.length) {
        w.begin_context(11);
        enc_gstring(w, bytes_of(er->text));
        w.end();
    }
    if (er->e_data.length) {
        w.begin_context(12);
        enc_octets(w, bytes_of(er->e_data));
        w.end();
    }
    w.end();
    w.end();
    return 0;
}

}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {
RIV5INT_DEFINE_CODEC(safe, riv5_safe, enc_safe, dec_safe, riv5_free_safe)
RIV5INT_DEFINE_CODEC(priv, riv5_priv, enc_priv, dec_priv, riv5_free_priv)
RIV5INT_DEFINE_PART_CODEC(enc_priv_part, riv5_priv_enc_part, enc_enc_priv_part, dec_enc_priv_part,
                          riv5_free_priv_enc_part)
RIV5INT_DEFINE_CODEC(cred, riv5_cred, enc_cred, dec_cred, riv5_free_cred)
RIV5INT_DEFINE_PART_CODEC(enc_cred_part, riv5_cred_enc_part, enc_enc_cred_part, dec_enc_cred_part,
                          riv5_free_cred_enc_part)
RIV5INT_DEFINE_CODEC(error, riv5_error, enc_error, dec_error, riv5_free_error)
}
