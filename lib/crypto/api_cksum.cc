// Checksum entry points.
#include "api.h"
#include "cksum.h"

using namespace riv5c;

namespace {

// Finds the checksum type and checks the key against it: 0 or a code; *keyet is the key's
// enctype for enctype-bound types.
riv5_error_code prepare(riv5_cksumtype type, const riv5_keyblock *key, const CksumInfo **ci,
                        const EncInfo **keyet) {
    // *ci is set as soon as the type is known, even if a later key check fails; callers must use
    // it only when the result is 0.
    const CksumInfo *c = find_cksum(type);
    if (c == nullptr)
        return RIV5_PROG_SUMTYPE_NOSUPP;
    *ci = c;
    *keyet = nullptr;
    // Unkeyed types succeed whatever key is passed, null included, and leave *keyet null.
    if (!c->keyed)
        return 0;
    if (key == nullptr || (key->length != 0 && key->contents == nullptr))
        return RIV5KRB_AP_ERR_INAPP_CKSUM;
    if (c->key_enctype == -1)
        return 0; // HMAC-MD5 takes any key's bytes
    // An enctype-bound checksum refuses a key of another enctype before check_key looks at its
    // length.
    if (key->enctype != c->key_enctype)
        return RIV5KRB_AP_ERR_INAPP_CKSUM;
    const EncInfo *et = nullptr;
    riv5_error_code ret = check_key(key, &et);
    if (ret != 0)
        return ret;
    *keyet = et;
    return 0;
}

} // namespace

extern "C" {

riv5_error_code riv5_c_make_checksum(riv5_context, riv5_cksumtype type, const riv5_keyblock *key,
                                     riv5_keyusage usage, const riv5_data *input,
                                     riv5_checksum *cksum) {
    return guard([&]() -> riv5_error_code {
        if (!data_ok(input) || cksum == nullptr)
            return EINVAL;
        // Type 0 asks for the default checksum of the key's enctype, so here a key is required
        // even before prepare has decided whether the type is keyed.
        if (type == 0) {
            if (key == nullptr)
                return EINVAL;
            const EncInfo *et = impl_enctype(key->enctype);
            if (et == nullptr)
                return RIV5_BAD_ENCTYPE;
            type = et->cksum;
        }
        const CksumInfo *c = nullptr;
        const EncInfo *keyet = nullptr;
        riv5_error_code ret = prepare(type, key, &c, &keyet);
        if (ret != 0)
            return ret;
        Bytes out;
        // An unkeyed type gets an empty key view, so a key passed along needlessly has no
        // influence on the result.
        St s = compute_cksum(*c, keyet, c->keyed ? key_bv(key) : BV(), usage, data_bv(input), out);
        if (s != St::ok)
            return to_code(s);
        // The copy is made before cksum is touched, so a failure leaves the caller's structure as
        // it was. On success the caller owns contents, which riv5_free_checksum_contents releases;
        // earlier contents are overwritten without being freed.
        uint8_t *bytes = nullptr;
        if (!dup_bytes(bv(out), &bytes))
            return ENOMEM;
        cksum->magic = RV5M_CHECKSUM;
        // Stores the resolved type, so a request with type 0 yields a checksum that names its real
        // type.
        cksum->checksum_type = type;
        cksum->length = unsigned(out.size());
        cksum->contents = bytes;
        return 0;
    });
}

riv5_error_code riv5_c_verify_checksum(riv5_context, const riv5_keyblock *key, riv5_keyusage usage,
                                       const riv5_data *data, const riv5_checksum *cksum,
                                       riv5_boolean *valid) {
    return guard([&]() -> riv5_error_code {
        if (!data_ok(data) || cksum == nullptr || valid == nullptr ||
            (cksum->length != 0 && cksum->contents == nullptr))
            return EINVAL;
        const CksumInfo *c = nullptr;
        const EncInfo *keyet = nullptr;
        riv5_error_code ret = prepare(cksum->checksum_type, key, &c, &keyet);
        if (ret != 0)
            return ret;
        // A wrong length is a failed verification, not an error: the call returns 0 with *valid
        // FALSE. Callers must therefore test both the return code and *valid.
        if (cksum->length != c->length) {
            *valid = FALSE;
            return 0;
        }
        Bytes out;
        St s = compute_cksum(*c, keyet, c->keyed ? key_bv(key) : BV(), usage, data_bv(data), out);
        if (s != St::ok)
            return to_code(s);
        *valid = ct_equal(bv(out), BV(cksum->contents, cksum->length)) ? TRUE : FALSE;
        return 0;
    });
}

} // extern "C"
