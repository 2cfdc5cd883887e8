// RFC 6803: camellia128-cts-cmac (25) and camellia256-cts-cmac (26).
#include "etypes.h"

#include <cstring>

namespace riv5c {

namespace {

// KDF-FEEDBACK-CMAC(key, constant, k): K(0) = 16 zero bytes,
// K(i) = CMAC(key, K(i-1) | BE32(i) | constant | 0x00 | BE32(k)); the first k bits of K(1) | K(2) ...
St kdf(Blk b, BV key, BV constant, size_t kbits, Bytes &out) {
    static const uint8_t zero[1] = {0};
    uint8_t kb[4];
    be32(kb, uint32_t(kbits));
    Bytes prev(16, 0);
    out.clear();
    // Each round adds 16 bytes, so 128 bits take one round and 256 bits two. kbits is part of each
    // CMAC input, so the two lengths differ from the first block on.
    for (uint32_t i = 1; out.size() < kbits / 8; i++) {
        uint8_t ib[4];
        be32(ib, i);
        Bytes k;
        St s = cmac(b, key, {bv(prev), BV(ib, 4), constant, BV(zero, 1), BV(kb, 4)}, k);
        if (s != St::ok)
            return s;
        out.insert(out.end(), k.begin(), k.end());
        prev = k;
    }
    out.resize(kbits / 8);
    return St::ok;
}

// Encryption and decryption are the frame's defaults: CMAC over conf | plain with Ki, the same
// bytes encrypted in place under Ke with CTS, the CMAC cut to the trailer behind them.
class Camellia final : public DerivedKeyProfile {
public:
    // The constant is the big-endian usage and the kind byte: usage 2 with kind 0x99 gives 00 00
    // 00 02 99.
    St derive_usage(const EncInfo &et, BV key, int32_t usage, uint8_t kind, Bytes &out) const override {
        uint8_t c[5];
        be32(c, uint32_t(usage));
        c[4] = kind;
        return kdf(et.blk, key, BV(c, 5), et.keylength * 8, out);
    }

    // Derives a separate key under its own constant, then takes one CMAC of in, giving 16 bytes.
    St prf(const EncInfo &et, BV key, BV in, Bytes &out) const override {
        Bytes kp;
        St s = kdf(et.blk, key, bv("prf"), et.keylength * 8, kp);
        if (s != St::ok)
            return s;
        return cmac(et.blk, bv(kp), {in}, out);
    }

    St string_to_key(const EncInfo &et, BV password, BV salt, BV params, Bytes &key) const override {
        const uint32_t iter = s2k_iterations(et, params);
        // saltp = enctype name | 0x00 | salt, and PBKDF2 over HMAC-SHA1 (RFC 6803 section 3; its
        // section 10 string-to-key results confirm both).
        static const uint8_t zero[1] = {0};
        Bytes saltp = concat({bv(et.name), BV(zero, 1), salt});
        Bytes tkey(et.keylength, 0);
        St s = pbkdf2(Md::sha1, password, bv(saltp), iter, tkey.data(), tkey.size());
        if (s != St::ok)
            return s;
        return kdf(et.blk, bv(tkey), bv("kerberos"), et.keylength * 8, key);
    }
};

} // namespace

const Profile &camellia_profile() {
    static const Camellia p;
    return p;
}

} // namespace riv5c
