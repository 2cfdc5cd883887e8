// ChangePasswdData (RFC 3244): newpasswd [0] OCTET STRING, targname [1] PrincipalName
// OPTIONAL, targrealm [2] Realm OPTIONAL.
#include "prim.h"

using namespace riv5::asn1;

extern "C" {

// Converts a password change request between DER and a separate password and target principal,
// with no record struct around them. The encoder writes the target's name and realm together or,
// without a target, the password alone. The decoder reads the whole SEQUENCE before it allocates,
// builds both results in locals and hands them over together, so a failure past the argument check
// leaves both outputs null.
riv5_error_code encode_riv5_setpw_req(riv5_const_principal target, const riv5_data *password,
                                      riv5_data **code) {
    if (!password)
        return EINVAL;
    return encode_with(code, [&](Writer &w) -> riv5_error_code {
        w.begin_seq();
        w.begin_context(0);
        enc_octets(w, bytes_of(*password));
        w.end();
        if (target) {
            w.begin_context(1);
            RIV5_TRY(enc_principal_name(w, target));
            w.end();
            w.begin_context(2);
            RIV5_TRY(enc_realm(w, target));
            w.end();
        }
        w.end();
        return 0;
    });
}

riv5_error_code decode_riv5_setpw_req(const riv5_data *code, riv5_data **password_out,
                                      riv5_principal *target_out) {
    if (!password_out || !target_out)
        return EINVAL;
    *password_out = nullptr;
    *target_out = nullptr;
    Element top;
    RIV5_TRY(read_top(code, top, kPeerMode));
    Reader r;
    RIV5_TRY(open_seq(top, r));
    Fields f(r);
    Element pw, name, realm;
    bool has_name = false, has_realm = false;
    RIV5_TRY(f.req(0, pw));
    RIV5_TRY(f.opt(1, name, has_name));
    RIV5_TRY(f.opt(2, realm, has_realm));
    RIV5_TRY(f.finish());
    if (has_name != has_realm)
        return ASN1_MISSING_FIELD;
    riv5_data *password = alloc_zeroed<riv5_data>();
    if (!password)
        return ENOMEM;
    riv5_error_code ret = dec_octets(pw, password);
    if (ret) {
        free(password);
        return ret;
    }
    riv5_principal target = nullptr;
    if (has_name) {
        ret = dec_principal(&realm, &name, &target);
        if (ret) {
            zap(password->data, password->length);
            free(password->data);
            free(password);
            return ret;
        }
    }
    *password_out = password;
    *target_out = target;
    return 0;
}

}  // extern "C"
