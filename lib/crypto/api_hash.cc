// Raw hash and HMAC entry points for sibling modules (replay-cache tags, GSS tokens).
#include "api.h"

using namespace riv5c;

namespace {

// Offers plain digests and HMACs by algorithm number to C callers. Both entry points map the
// number to an Md, compute into a Bytes inside guard, and let hand_out shorten the result and copy
// it to malloc memory that the caller must free. An unsupported number gives EINVAL, and out is
// written once the copy has succeeded.
bool map_alg(int alg, Md *md) {
    switch (alg) {
    case RIV5INT_HASH_MD5:
        *md = Md::md5;
        return true;
    case RIV5INT_HASH_SHA1:
        *md = Md::sha1;
        return true;
    case RIV5INT_HASH_SHA256:
        *md = Md::sha256;
        return true;
    case RIV5INT_HASH_SHA384:
        *md = Md::sha384;
        return true;
    case RIV5INT_HASH_MD4:
        *md = Md::md4;
        // MD4 depends on the legacy algorithms being available at run time; without them the
        // number is treated like an unknown one.
        return legacy_available();
    default:
        return false;
    }
}

riv5_error_code hand_out(Bytes &res, size_t n, riv5_data *out) {
    // n shortens but never extends: for a 32-byte SHA-256 digest, n of 16 gives the first 16
    // bytes, while 0 or 40 gives all 32.
    if (n != 0 && n < res.size())
        res.resize(n);
    uint8_t *p = nullptr;
    if (!dup_bytes(bv(res), &p))
        return ENOMEM;
    out->magic = RV5M_DATA;
    out->length = unsigned(res.size());
    out->data = reinterpret_cast<char *>(p);
    return 0;
}

} // namespace

extern "C" {

riv5_error_code riv5int_hash(int alg, const riv5_data *in, size_t n, riv5_data *out) {
    return guard([&]() -> riv5_error_code {
        Md md;
        if (!map_alg(alg, &md) || !data_ok(in) || out == nullptr)
            return EINVAL;
        Bytes r;
        St s = digest(md, {data_bv(in)}, r);
        if (s != St::ok)
            return to_code(s);
        return hand_out(r, n, out);
    });
}

riv5_error_code riv5int_hmac(int alg, const riv5_keyblock *key, const riv5_data *in, size_t n,
                             riv5_data *out) {
    return guard([&]() -> riv5_error_code {
        Md md;
        // A zero-length key is accepted with or without a contents pointer, and key_bv turns it
        // into an empty view.
        if (!map_alg(alg, &md) || key == nullptr || (key->length != 0 && key->contents == nullptr) ||
            !data_ok(in) || out == nullptr)
            return EINVAL;
        Bytes r;
        St s = hmac(md, key_bv(key), {data_bv(in)}, r);
        if (s != St::ok)
            return to_code(s);
        return hand_out(r, n, out);
    });
}

} // extern "C"
