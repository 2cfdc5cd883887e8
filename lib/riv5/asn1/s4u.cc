// Service-for-user records: PA-FOR-USER, S4UUserID, PA-S4U-X509-USER, and the byte string the
// PA-FOR-USER checksum covers.
#include <vector>

#include <riv5int/asn1.h>

#include "prim.h"
#include <riv5int/barrier.h>

namespace riv5::asn1 {

static riv5_error_code dec_pa_for_user(const Element &e, riv5_pa_for_user *p) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element name, realm, el;
    RIV5_TRY(f.req(0, name));
    RIV5_TRY(f.req(1, realm));
    RIV5_TRY(dec_principal(&realm, &name, &p->user));
    RIV5_TRY(f.req(2, el));
    RIV5_TRY(dec_checksum(el, &p->cksum));
    RIV5_TRY(f.req(3, el));
    RIV5_TRY(dec_gstring(el, &p->auth_package));
    return f.finish();
}

static riv5_error_code enc_pa_for_user(Writer &w, const riv5_pa_for_user *p) {
    if (!p || !p->user)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    RIV5_TRY(enc_principal_name(w, p->user));
    w.end();
    w.begin_context(1);
    RIV5_TRY(enc_realm(w, p->user));
    w.end();
    w.begin_context(2);
    RIV5_TRY(enc_checksum(w, &p->cksum));
    w.end();
    w.begin_context(3);
    enc_gstring(w, bytes_of(p->auth_package));
    w.end();
    w.end();
    return 0;
}

static riv5_error_code dec_s4u_userid(const Element &e, riv5_s4u_userid *u) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el, cname, crealm;
    bool present = false, has_cname = false;
    RIV5_TRY(f.req(0, el));
    riv5_ui_4 nonce = 0;
    RIV5_TRY(dec_uint32(el, &nonce));
    u->nonce = static_cast<riv5_int32>(nonce);
    RIV5_TRY(f.opt(1, cname, has_cname));
    RIV5_TRY(f.req(2, crealm));
    RIV5_TRY(dec_principal(&crealm, has_cname ? &cname : nullptr, &u->user));
    RIV5_TRY(f.opt(3, el, present));
    if (present)
        RIV5_TRY(dec_octets(el, &u->subject_cert));
    RIV5_TRY(f.opt(4, el, present));
    if (present)
        RIV5_TRY(dec_flags(el, &u->options));
    return f.finish();  // the extension marker: later fields are skipped
}

static riv5_error_code enc_s4u_userid(Writer &w, const riv5_s4u_userid *u) {
    if (!u || !u->user)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    enc_uint32(w, static_cast<riv5_ui_4>(u->nonce));
    w.end();
    if (u->user->length > 0) {
        w.begin_context(1);
        RIV5_TRY(enc_principal_name(w, u->user));
        w.end();
    }
    w.begin_context(2);
    RIV5_TRY(enc_realm(w, u->user));
    w.end();
    if (u->subject_cert.length) {
        w.begin_context(3);
        enc_octets(w, bytes_of(u->subject_cert));
        w.end();
    }
    if (u->options) {
        w.begin_context(4);
        enc_flags(w, u->options);
        w.end();
    }
    w.end();
    return 0;
}

static riv5_error_code dec_pa_s4u_x509_user(const Element &e, riv5_pa_s4u_x509_user *p) {
    Reader r;
    RIV5_TRY(open_seq(e, r));
    Fields f(r);
    Element el;
    RIV5_TRY(f.req(0, el));
    RIV5_TRY(dec_s4u_userid(el, &p->user_id));
    RIV5_TRY(f.req(1, el));
    RIV5_TRY(dec_checksum(el, &p->cksum));
    return f.finish();
}

static riv5_error_code enc_pa_s4u_x509_user(Writer &w, const riv5_pa_s4u_x509_user *p) {
    if (!p)
        return EINVAL;
    w.begin_seq();
    w.begin_context(0);
    RIV5_TRY(enc_s4u_userid(w, &p->user_id));
    w.end();
    w.begin_context(1);
    RIV5_TRY(enc_checksum(w, &p->cksum));
    w.end();
    w.end();
    return 0;
}

}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {

RIV5INT_DEFINE_CODEC(pa_for_user, riv5_pa_for_user, enc_pa_for_user, dec_pa_for_user,
                     riv5_free_pa_for_user)
RIV5INT_DEFINE_CODEC(pa_s4u_x509_user, riv5_pa_s4u_x509_user, enc_pa_s4u_x509_user,
                     dec_pa_s4u_x509_user, riv5_free_pa_s4u_x509_user)

riv5_error_code encode_riv5_s4u_userid(const riv5_s4u_userid *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return enc_s4u_userid(w, rep); });
}

// The PA-FOR-USER checksum input: the name type as four bytes least significant first, each
// component, the realm, the auth-package text; no separators.
riv5_error_code riv5int_s4u_for_user_bytes(riv5_const_principal user,
                                           const riv5_data *auth_package, riv5_data *out) {
    if (!user || !out || (user->length > 0 && !user->data))
        return EINVAL;
    out->magic = kMagicData;
    out->length = 0;
    out->data = nullptr;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        std::vector<uint8_t> buf;
        uint32_t t = static_cast<uint32_t>(user->type);
        for (int i = 0; i < 4; i++)
            buf.push_back(static_cast<uint8_t>(t >> (8 * i)));
        auto add = [&](const riv5_data &d) {
            Bytes b = bytes_of(d);
            buf.insert(buf.end(), b.begin(), b.end());
        };
        for (riv5_int32 i = 0; i < user->length; i++)
            add(user->data[i]);
        add(user->realm);
        if (auth_package)
            add(*auth_package);
        return make_data(Bytes(buf.data(), buf.size()), out);
    });
}

}  // extern "C"
