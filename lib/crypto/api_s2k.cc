// String-to-key and random-to-key entry points.
#include "api.h"

using namespace riv5c;

namespace {

// Largest PBKDF2 iteration count accepted from parameters (2^24): larger counts, and 0, which
// stands for 2^32, would stall a client for a very long time on a hint from an unauthenticated
// reply.
constexpr uint32_t kMaxIterations = 1u << 24;

// Null or empty params pass, leaving the iteration count to the profile's default. Otherwise they
// must be a 4-byte big-endian count, for an enctype with a nonzero default_iter: 00 00 10 00 is
// 4096 and passes, 01 00 00 00 is the limit itself and passes, 01 00 00 01 is refused.
riv5_error_code check_params(const EncInfo &et, const riv5_data *params) {
    if (params == nullptr || params->length == 0)
        return 0;
    if (params->data == nullptr)
        return EINVAL;
    if (et.default_iter == 0 || params->length != 4)
        return RIV5_ERR_BAD_S2K_PARAMS;
    const auto *p = reinterpret_cast<const uint8_t *>(params->data);
    uint32_t iter = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    if (iter == 0 || iter > kMaxIterations)
        return RIV5_ERR_BAD_S2K_PARAMS;
    return 0;
}

// Copies bytes into a new buffer that the caller owns through key->contents. The fields are set
// only after the copy succeeds, so ENOMEM leaves key as it was; a contents pointer already there
// is overwritten, not freed.
riv5_error_code make_key(const EncInfo &et, BV bytes, riv5_keyblock *key) {
    uint8_t *c = nullptr;
    if (!dup_bytes(bytes, &c))
        return ENOMEM;
    key->magic = RV5M_KEYBLOCK;
    key->enctype = et.num;
    key->length = unsigned(bytes.size());
    key->contents = c;
    return 0;
}

} // namespace

extern "C" {

riv5_error_code riv5_c_string_to_key_with_params(riv5_context, riv5_enctype enctype,
                                                 const riv5_data *password, const riv5_data *salt,
                                                 const riv5_data *params, riv5_keyblock *key) {
    return guard([&]() -> riv5_error_code {
        const EncInfo *et = impl_enctype(enctype);
        if (et == nullptr)
            return RIV5_BAD_ENCTYPE;
        if (!data_ok(password) || key == nullptr || (salt != nullptr && !data_ok(salt)))
            return EINVAL;
        // Checked before the profile runs, so a refused count costs no PBKDF2 work and the profile
        // gets params of 0 or 4 bytes.
        riv5_error_code ret = check_params(*et, params);
        if (ret != 0)
            return ret;
        Bytes out;
        St s = et->prof->string_to_key(*et, data_bv(password), data_bv(salt),
                                       params != nullptr ? data_bv(params) : BV(), out);
        if (s != St::ok)
            return to_code(s);
        // make_key takes the key length from out, so a result of another size has to stop here.
        if (out.size() != et->keylength)
            return RIV5_CRYPTO_INTERNAL;
        return make_key(*et, bv(out), key);
    });
}

riv5_error_code riv5_c_string_to_key(riv5_context ctx, riv5_enctype enctype, const riv5_data *password,
                                     const riv5_data *salt, riv5_keyblock *key) {
    return riv5_c_string_to_key_with_params(ctx, enctype, password, salt, nullptr, key);
}

riv5_error_code riv5int_c_default_s2kparams(riv5_context, riv5_enctype enctype, riv5_data *params) {
    const EncInfo *et = impl_enctype(enctype);
    if (params == nullptr)
        return EINVAL;
    if (et == nullptr)
        return RIV5_BAD_ENCTYPE;
    // Made a valid empty value first: an enctype without a default count returns it so, and ENOMEM
    // leaves null with length 0. On success the caller owns the 4 malloc'ed bytes, in the form
    // check_params reads; 32768 would be stored as 00 00 80 00.
    params->magic = RV5M_DATA;
    params->length = 0;
    params->data = nullptr;
    if (et->default_iter == 0)
        return 0;
    params->data = static_cast<char *>(std::malloc(4));
    if (params->data == nullptr)
        return ENOMEM;
    be32(reinterpret_cast<uint8_t *>(params->data), et->default_iter);
    params->length = 4;
    return 0;
}

riv5_error_code riv5_c_random_to_key(riv5_context, riv5_enctype enctype, riv5_data *random,
                                     riv5_keyblock *key) {
    return guard([&]() -> riv5_error_code {
        const EncInfo *et = impl_enctype(enctype);
        if (et == nullptr)
            return RIV5_BAD_ENCTYPE;
        if (random == nullptr || key == nullptr)
            return EINVAL;
        // keybytes is the size of the random input, keylength that of the finished key; for 3DES
        // 21 bytes become 24. Unlike make_key, this fills a contents buffer the caller has already
        // allocated.
        if (random->length != et->keybytes || random->data == nullptr || key->length != et->keylength ||
            key->contents == nullptr)
            return RIV5_BAD_KEYSIZE;
        // Built aside so that a failing conversion leaves the caller's key untouched.
        Bytes out(et->keylength, 0);
        St s = et->prof->random_to_key(*et, data_bv(random), out.data());
        if (s != St::ok)
            return to_code(s);
        std::memcpy(key->contents, out.data(), out.size());
        key->enctype = enctype;
        key->magic = RV5M_KEYBLOCK;
        return 0;
    });
}

riv5_error_code riv5_c_make_random_key(riv5_context, riv5_enctype enctype, riv5_keyblock *key) {
    return guard([&]() -> riv5_error_code {
        const EncInfo *et = impl_enctype(enctype);
        if (et == nullptr)
            return RIV5_BAD_ENCTYPE;
        if (key == nullptr)
            return EINVAL;
        Bytes rnd(et->keybytes, 0), out(et->keylength, 0);
        St s = random_bytes(rnd.data(), rnd.size());
        // Skipped when the generator fails, so the zero-filled rnd never becomes a key.
        if (s == St::ok)
            s = et->prof->random_to_key(*et, bv(rnd), out.data());
        if (s != St::ok)
            return to_code(s);
        return make_key(*et, bv(out), key);
    });
}

} // extern "C"
