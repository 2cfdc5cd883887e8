// RFC 8009: aes128-cts-hmac-sha256-128 (19) and aes256-cts-hmac-sha384-192 (20).
#include "etypes.h"

#include <cstring>

namespace riv5c {

namespace {

// Implements the Kerberos operations of the two AES enctypes with HMAC-SHA2: encryption,
// checksums, PRF and password-to-key. derive_usage makes the keys for one usage through kdf, which
// prf and string_to_key also call directly; encrypt, decrypt and checksum get theirs from
// UsageKeys. The MAC is taken over ciphertext, so decrypt checks the trailer before it runs the
// cipher. The class has no data members, so one shared instance serves both enctypes, and the
// EncInfo argument selects the hash and the sizes.
Md md_of(const EncInfo &et) { return et.num == 19 ? Md::sha256 : Md::sha384; }

// KDF-HMAC-SHA2(key, label, context, k): the first k bits of
// HMAC(key, BE32(1) | label | 0x00 | context | BE32(k)).
St kdf(Md md, BV key, BV label, BV context, size_t kbits, Bytes &out) {
    uint8_t one[4], kb[4];
    static const uint8_t zero[1] = {0};
    be32(one, 1);
    be32(kb, uint32_t(kbits));
    St s = hmac(md, key, {BV(one, 4), label, BV(zero, 1), context, BV(kb, 4)}, out);
    // Keeps the leading kbits of the digest: with SHA-384 and kbits 192, 48 bytes shrink to 24.
    // kbits must be a multiple of 8 and no larger than the digest, because resize would otherwise
    // pad.
    if (s == St::ok)
        out.resize(kbits / 8);
    return s;
}

class AesSha2 final : public DerivedKeyProfile {
public:
    St derive_usage(const EncInfo &et, BV key, int32_t usage, uint8_t kind, Bytes &out) const override {
        uint8_t c[5];
        // The label is the big-endian usage followed by the kind, so usage 3 with kind 0xAA gives
        // 00 00 00 03 AA.
        be32(c, uint32_t(usage));
        c[4] = kind;
        // Enctype 19 uses 128 bits for every kind. Enctype 20 needs a 256-bit cipher key for kind
        // 0xAA and 192 bits for the other kinds.
        size_t bits = 128;
        if (et.num == 20)
            bits = kind == 0xAA ? 256 : 192;
        return kdf(md_of(et), key, BV(c, 5), BV(), bits, out);
    }

    // out: conf | plain encrypted in place under Ke, then HMAC with Ki over the initial vector
    // and the ciphertext, cut to the trailer.
    St seal(const EncInfo &et, UsageKeys &k, uint8_t *state, uint8_t *out, size_t clen) const override {
        CallIv iv(state);
        uint8_t ivcopy[16]; // the integrity value covers the initial vector
        std::memcpy(ivcopy, iv.get(), 16);
        St s = cts_encrypt(k.ke(), iv.get(), BV(out, clen), out);
        if (s != St::ok)
            return s;
        uint8_t h[48];
        s = k.ki().mac({BV(ivcopy, 16), BV(out, clen)}, h);
        if (s != St::ok)
            return s;
        std::memcpy(out + clen, h, et.trailer);
        iv.store();
        return St::ok;
    }

    // The integrity value is checked over the ciphertext before anything is decrypted.
    St open(const EncInfo &et, UsageKeys &k, uint8_t *state, BV ct, size_t clen, uint8_t *out,
            size_t *outlen) const override {
        CallIv iv(state);
        uint8_t h[48];
        St s = k.ki().mac({BV(iv.get(), 16), ct.subspan(0, clen)}, h);
        if (s != St::ok)
            return s;
        s = check_mac(s, BV(h, et.trailer), ct.subspan(clen));
        if (s != St::ok)
            return s;
        s = finish_decrypt(cts_decrypt(k.ke(), iv.get(), ct.subspan(0, clen), out), et, out, clen,
                           outlen);
        if (s == St::ok)
            iv.store();
        return s;
    }

    St prf(const EncInfo &et, BV key, BV in, Bytes &out) const override {
        return kdf(md_of(et), key, bv("prf"), in, et.prf_len * 8, out);
    }

    St string_to_key(const EncInfo &et, BV password, BV salt, BV params, Bytes &key) const override {
        const uint32_t iter = s2k_iterations(et, params);
        static const uint8_t zero[1] = {0};
        Bytes saltp = concat({bv(et.name), BV(zero, 1), salt});
        Bytes tkey(et.keylength, 0);
        St s = pbkdf2(md_of(et), password, bv(saltp), iter, tkey.data(), tkey.size());
        if (s != St::ok)
            return s;
        return kdf(md_of(et), bv(tkey), bv("kerberos"), BV(), et.keylength * 8, key);
    }
};

} // namespace

const Profile &aes_sha2_profile() {
    static const AesSha2 p;
    return p;
}

} // namespace riv5c
