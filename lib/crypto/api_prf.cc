// PRF, PRF+ (RFC 6113 section 5.1) and KRB-FX-CF2.
#include "api.h"

using namespace riv5c;

namespace {

// Fills out with PRF(key, 1 | input) | PRF(key, 2 | input) and so on, the last block cut to fit.
// For 32 bytes with a 20-byte PRF, n = (32 + 19) / 20 = 2: the first block gives 20 bytes and the
// second its first 12. An empty out makes n 0 and succeeds without calling the PRF.
St prfplus(const EncInfo &et, BV key, BV input, MBV out) {
    const size_t n = (out.size() + et.prf_len - 1) / et.prf_len;
    // The counter is a single byte; block 256 would wrap to 0. A 20-byte PRF can therefore yield
    // at most 255 * 20 = 5100 bytes.
    if (n > 255)
        return St::internal;
    static const uint8_t counter[1] = {0};
    // The leading zero only reserves the counter's place; each round overwrites it, so the input
    // is copied once.
    Bytes in = concat({BV(counter, 1), input});
    size_t pos = 0;
    for (size_t i = 1; i <= n; i++) {
        in[0] = uint8_t(i);
        Bytes block;
        St s = et.prof->prf(et, key, bv(in), block);
        if (s != St::ok)
            return s;
        size_t take = std::min(block.size(), out.size() - pos);
        std::memcpy(out.data() + pos, block.data(), take);
        pos += take;
    }
    return St::ok;
}

// The arguments of the PRF calls: a key of an enctype we compute with, an input, an output buffer.
riv5_error_code check_prf_args(const riv5_keyblock *key, const riv5_data *input, const riv5_data *out,
                               const EncInfo **et) {
    riv5_error_code ret = check_key(key, et);
    if (ret != 0)
        return ret;
    if (!data_ok(input) || out == nullptr || (out->length != 0 && out->data == nullptr))
        return EINVAL;
    return 0;
}

} // namespace

extern "C" {

// The output buffer must be exactly prf_len bytes, neither shorter nor longer; riv5_c_prf_length
// tells callers the size.
riv5_error_code riv5_c_prf(riv5_context, const riv5_keyblock *key, const riv5_data *input, riv5_data *out) {
    return guard([&]() -> riv5_error_code {
        const EncInfo *et = nullptr;
        riv5_error_code ret = check_prf_args(key, input, out, &et);
        if (ret != 0)
            return ret;
        if (out->length != et->prf_len)
            return RIV5_CRYPTO_INTERNAL;
        Bytes r;
        St s = et->prof->prf(*et, key_bv(key), data_bv(input), r);
        if (s != St::ok)
            return to_code(s);
        if (r.size() != et->prf_len)
            return RIV5_CRYPTO_INTERNAL;
        std::memcpy(out->data, r.data(), r.size());
        return 0;
    });
}

// Here the caller picks the output size through out->length, which is not changed. The result is
// built in a separate buffer, so a failure part way leaves the caller's bytes as they were.
riv5_error_code riv5_c_prfplus(riv5_context, const riv5_keyblock *key, const riv5_data *input,
                               riv5_data *out) {
    return guard([&]() -> riv5_error_code {
        const EncInfo *et = nullptr;
        riv5_error_code ret = check_prf_args(key, input, out, &et);
        if (ret != 0)
            return ret;
        Bytes r(out->length, 0);
        St s = prfplus(*et, key_bv(key), data_bv(input), MBV(r.data(), r.size()));
        if (s != St::ok)
            return to_code(s);
        if (!r.empty())
            std::memcpy(out->data, r.data(), r.size());
        return 0;
    });
}

// Combines two keys into a new one of k1's enctype: PRF+ of each key over its own pepper, the two
// results XORed, then random-to-key. Swapping the keys along with their peppers can therefore
// change the result's type when the enctypes differ. The caller owns the keyblock stored in *out,
// which is written only on success.
riv5_error_code riv5_c_fx_cf2_simple(riv5_context, const riv5_keyblock *k1, const char *pepper1,
                                     const riv5_keyblock *k2, const char *pepper2, riv5_keyblock **out) {
    return guard([&]() -> riv5_error_code {
        const EncInfo *e1 = nullptr, *e2 = nullptr;
        riv5_error_code ret = check_key(k1, &e1);
        if (ret == 0)
            ret = check_key(k2, &e2);
        if (ret != 0)
            return ret;
        if (pepper1 == nullptr || pepper2 == nullptr || out == nullptr)
            return EINVAL;
        // Both streams have the length k1's enctype needs, even though the second is made with
        // k2's PRF, so the XOR below pairs them byte for byte.
        Bytes a(e1->keybytes, 0), b(e1->keybytes, 0);
        St s = prfplus(*e1, key_bv(k1), bv(pepper1), MBV(a.data(), a.size()));
        if (s == St::ok)
            s = prfplus(*e2, key_bv(k2), bv(pepper2), MBV(b.data(), b.size()));
        if (s != St::ok)
            return to_code(s);
        for (size_t i = 0; i < a.size(); i++)
            a[i] = uint8_t(a[i] ^ b[i]);
        // Random-to-key may lengthen its input: for 3DES, 21 bytes of keybytes become a key of 24,
        // so the two sizes must not be mixed up.
        Bytes key(e1->keylength, 0);
        s = e1->prof->random_to_key(*e1, bv(a), key.data());
        if (s != St::ok)
            return to_code(s);
        riv5_keyblock *kb = nullptr;
        ret = riv5_init_keyblock(nullptr, e1->num, e1->keylength, &kb);
        if (ret != 0)
            return ret;
        std::memcpy(kb->contents, key.data(), key.size());
        *out = kb;
        return 0;
    });
}

} // extern "C"
