// Keys of the benchmark realm. Every principal's AES-256 key is a hash of its name, so the realm
// maker and the load generator agree on it without a string-to-key run per principal.
#ifndef BENCH_KDC_BENCH_KEYS_H
#define BENCH_KDC_BENCH_KEYS_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5int/crypto.h>
#include <riv5int/support.h>

namespace bench {

constexpr riv5_enctype key_enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
constexpr const char *user_prefix = "bench";
constexpr const char *service_prefix = "svc";
constexpr const char *service_host = "bench.test";

// Users are bench00000, bench00001, ...: the odd ones require pre-authentication.
inline std::string user_name(unsigned i)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%s%05u", user_prefix, i);
    return buf;
}

inline bool user_needs_preauth(unsigned i) { return (i & 1) != 0; }

// Services are svc000/bench.test, svc001/bench.test, ...
inline std::string service_name(unsigned i)
{
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%s%03u/%s", service_prefix, i, service_host);
    return buf;
}

// The key of `name` (without realm): SHA-256 over a fixed label and the name. Fills `out`
// (contents allocated; the caller frees them with riv5_free_keyblock_contents).
inline riv5_error_code known_key(riv5_context ctx, const std::string &name, riv5_keyblock *out)
{
    std::string label = "bench-kdc key\n" + name;
    riv5_data in{};
    in.length = static_cast<unsigned int>(label.size());
    in.data = label.data();
    riv5_data digest{};
    riv5_error_code ret = riv5int_hash(RIV5INT_HASH_SHA256, &in, 32, &digest);
    if (ret != 0)
        return ret;
    *out = riv5_keyblock{};
    out->length = digest.length;
    out->contents = static_cast<riv5_octet *>(std::calloc(1, digest.length));
    ret = out->contents == nullptr ? ENOMEM : riv5_c_random_to_key(ctx, key_enctype, &digest, out);
    if (ret != 0)
        riv5_free_keyblock_contents(ctx, out);
    riv5int_zap(digest.data, digest.length);
    riv5_free_data_contents(ctx, &digest);
    return ret;
}

}  // namespace bench

#endif
