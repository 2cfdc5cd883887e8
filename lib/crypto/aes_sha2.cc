// RFC 8009: aes128-cts-hmac-sha256-128 (19) and aes256-cts-hmac-sha384-192 (20).
#include "etypes.h"

#include <cstring>

namespace riv5c {

namespace {

Md md_of(const EncInfo &et) { return et.num == 19 ? Md::sha256 : Md::sha384; }

// KDF-HMAC-SHA2(key, label, context, k): the first k bits of
// HMAC(key, BE32(1) | label | 0x00 | context | BE32(k)).
St kdf(Md md, BV key, BV label, BV context, size_t kbits, Bytes &out) {
    uint8_t one[4], kb[4];
    static const uint8_t zero[1] = {0};
    be32(one, 1);
    be32(kb, uint32_t(kbits));
    St s = hmac(md, key, {BV(one, 4), label, BV(zero, 1), context, BV(kb, 4)}, out);
    if (s == St::ok)
        out.resize(kbits / 8);
    return s;
}

class AesSha2 final : public Profile {
public:
    St derive_usage(const EncInfo &et, BV key, int32_t usage, uint8_t kind, Bytes &out) const override {
        uint8_t c[5];
        be32(c, uint32_t(usage));
        c[4] = kind;
        size_t bits = 128;
        if (et.num == 20)
            bits = kind == 0xAA ? 256 : 192;
        return kdf(md_of(et), key, BV(c, 5), BV(), bits, out);
    }

    // out: conf | plain encrypted in place under Ke, then HMAC with Ki over the initial vector
    // and the ciphertext, cut to the trailer.
    St encrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *state, BV conf, BV plain,
               uint8_t *out) const override {
        UsageKeys k;
        St s = k.get(et, key, usage, UsageKeys::want_enc);
        if (s != St::ok)
            return s;
        uint8_t iv[16] = {0};
        if (state != nullptr)
            std::memcpy(iv, state, 16);
        uint8_t ivcopy[16]; // the integrity value covers the initial vector
        std::memcpy(ivcopy, iv, 16);
        const size_t clen = et.conf + plain.size();
        if (!plain.empty())
            std::memmove(out + et.conf, plain.data(), plain.size());
        std::memcpy(out, conf.data(), et.conf);
        s = cts_encrypt(k.ke(), iv, BV(out, clen), out);
        if (s != St::ok)
            return s;
        uint8_t h[48];
        s = k.ki().mac({BV(ivcopy, 16), BV(out, clen)}, h);
        if (s != St::ok)
            return s;
        std::memcpy(out + clen, h, et.trailer);
        if (state != nullptr)
            std::memcpy(state, iv, 16);
        return St::ok;
    }

    St decrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *state, BV ct, uint8_t *out,
               size_t *outlen) const override {
        if (ct.size() < et.conf + et.trailer)
            return St::bad_msize;
        const size_t clen = ct.size() - et.trailer;
        UsageKeys k;
        St s = k.get(et, key, usage, UsageKeys::want_enc);
        if (s != St::ok)
            return s;
        uint8_t iv[16] = {0};
        if (state != nullptr)
            std::memcpy(iv, state, 16);
        uint8_t h[48];
        s = k.ki().mac({BV(iv, 16), ct.subspan(0, clen)}, h);
        if (s != St::ok)
            return s;
        s = check_mac(s, BV(h, et.trailer), ct.subspan(clen));
        if (s != St::ok)
            return s;
        s = finish_decrypt(cts_decrypt(k.ke(), iv, ct.subspan(0, clen), out), et, out, clen,
                           outlen);
        if (s != St::ok)
            return s;
        if (state != nullptr)
            std::memcpy(state, iv, 16);
        return St::ok;
    }

    St checksum(const EncInfo &et, BV key, int32_t usage, BV data, Bytes &out) const override {
        UsageKeys k;
        St s = k.get(et, key, usage, UsageKeys::want_cksum);
        if (s != St::ok)
            return s;
        uint8_t h[48];
        s = k.kc().mac({data}, h);
        if (s == St::ok)
            out.assign(h, h + et.cksum_len);
        return s;
    }

    St prf(const EncInfo &et, BV key, BV in, Bytes &out) const override {
        return kdf(md_of(et), key, bv("prf"), in, et.prf_len * 8, out);
    }

    St string_to_key(const EncInfo &et, BV password, BV salt, BV params, Bytes &key) const override {
        uint32_t iter = et.default_iter;
        if (params.size() == 4)
            iter = uint32_t(params[0]) << 24 | uint32_t(params[1]) << 16 | uint32_t(params[2]) << 8 |
                   params[3];
        static const uint8_t zero[1] = {0};
        Bytes saltp = concat({bv(et.name), BV(zero, 1), salt});
        Bytes tkey(et.keylength, 0);
        St s = pbkdf2(md_of(et), password, bv(saltp), iter, tkey.data(), tkey.size());
        if (s != St::ok)
            return s;
        return kdf(md_of(et), bv(tkey), bv("kerberos"), BV(), et.keylength * 8, key);
    }

    St random_to_key(const EncInfo &et, BV in, uint8_t *out) const override {
        std::memcpy(out, in.data(), et.keylength);
        return St::ok;
    }
};

} // namespace

const Profile &aes_sha2_profile() {
    static const AesSha2 p;
    return p;
}

} // namespace riv5c
