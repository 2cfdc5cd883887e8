// Service-for-user records: PA-FOR-USER, S4UUserID, PA-S4U-X509-USER, and the byte string the
// PA-FOR-USER checksum covers.
#include <vector>

#include <riv5int/asn1.h>

#include "fields.h"
#include <riv5int/barrier.h>

namespace riv5::asn1 {
namespace {

// A principal as its name [name_tag] followed by its realm [realm_tag]. An optional name is
// read when there and written when the principal has components.
template <uint8_t NameTag, uint8_t RealmTag, bool NameRequired, auto M> struct NameRealmAt {
    template <typename R> static riv5_error_code dec(FieldWalk &f, R *rec) {
        Element &name = f.el, realm;
        bool has_name = true;
        if constexpr (NameRequired) {
            RIV5_TRY(f.req(NameTag, name));
        } else {
            RIV5_TRY(f.opt(NameTag, name, has_name));
        }
        RIV5_TRY(f.req(RealmTag, realm));
        return dec_principal(&realm, has_name ? &name : nullptr, &(rec->*M));
    }
    template <typename R> static riv5_error_code enc(Writer &w, const R *rec) {
        riv5_const_principal p = rec->*M;
        if (!p)
            return EINVAL;
        if (NameRequired || p->length > 0) {
            w.begin_context(NameTag);
            RIV5_TRY(enc_principal_name(w, p));
            w.end();
        }
        w.begin_context(RealmTag);
        RIV5_TRY(enc_realm(w, p));
        w.end();
        return 0;
    }
};

using F = riv5_pa_for_user;
using PaForUser = Seq<F, Plain, NameRealmAt<0, 1, true, &F::user>, Req<2, Checksum, &F::cksum>,
                      Req<3, GString, &F::auth_package>>;

// Fields past options [4] (the extension marker) are skipped.
using U = riv5_s4u_userid;
using S4uUserId = Seq<U, Plain, Req<0, Nonce, &U::nonce>, NameRealmAt<1, 2, false, &U::user>,
                      Opt<3, Octets, &U::subject_cert>, Opt<4, Flags, &U::options>>;

using X = riv5_pa_s4u_x509_user;
using PaS4uX509User =
    Seq<X, Plain, Req<0, Record<S4uUserId>, &X::user_id>, Req<1, Checksum, &X::cksum>>;

}  // namespace
}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {

RIV5INT_DEFINE_CODEC(pa_for_user, riv5_pa_for_user, PaForUser::enc, PaForUser::dec,
                     riv5_free_pa_for_user)
RIV5INT_DEFINE_CODEC_WITH(pa_s4u_x509_user, riv5_pa_s4u_x509_user, PaS4uX509User::enc,
                          PaS4uX509User::dec, riv5_free_pa_s4u_x509_user, Trailing::refuse,
                          kRequestMode)

riv5_error_code encode_riv5_s4u_userid(const riv5_s4u_userid *rep, riv5_data **code) {
    return encode_with(code, [&](Writer &w) { return S4uUserId::enc(w, rep); });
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
