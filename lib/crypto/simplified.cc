// RFC 3961 simplified profile: des3-cbc-sha1 (16) and the AES SHA-1 enctypes of RFC 3962 (17, 18).
#include "etypes.h"

#include <cstring>

namespace riv5c {

namespace {

// Encryption and decryption are the frame's defaults: HMAC-SHA1 over conf | plain | zero
// padding with Ki, the same bytes encrypted in place under Ke (CBC for des3-cbc-sha1, CTS for
// AES), the HMAC cut to the trailer behind them.
class Simplified final : public DerivedKeyProfile {
public:
    // DK(K, constant) = random-to-key(DR(K, constant)).
    St dk(const EncInfo &et, BV key, BV constant, Bytes &out) const {
        Bytes r;
        St s = derive_random(et.blk, key, constant, et.keybytes, r);
        if (s != St::ok)
            return s;
        out.assign(et.keylength, 0);
        return random_to_key(et, bv(r), out.data());
    }

    // The constant is the usage in big-endian order followed by the kind byte: usage 3 with kind
    // 0xAA gives 00 00 00 03 AA.
    St derive_usage(const EncInfo &et, BV key, int32_t usage, uint8_t kind, Bytes &out) const override {
        uint8_t c[5];
        be32(c, uint32_t(usage));
        c[4] = kind;
        return dk(et, key, BV(c, 5), out);
    }

    // All the kinds from one key schedule of the base key.
    St derive_kinds(const EncInfo &et, BV key, int32_t usage, std::span<const uint8_t> kinds,
                    uint8_t *const *outs) const override {
        if (key.size() != blk_keylen(et.blk))
            return St::internal;
        const size_t bs = blk_size(et.blk);
        // Rounds up to whole cipher blocks: 21 key bytes with 8-byte blocks need 24, while 32 with
        // 16-byte blocks stay 32, the most r can hold.
        const size_t rlen = (et.keybytes + bs - 1) / bs * bs;
        uint8_t r[32];
        if (rlen > sizeof r)
            return St::internal;
        ScratchCipher c(et.blk, key);
        St s = St::ok;
        for (size_t i = 0; i < kinds.size() && s == St::ok; i++) {
            uint8_t k[5];
            be32(k, uint32_t(usage));
            k[4] = kinds[i];
            s = derive_random_into(c, BV(k, 5), r, rlen);
            if (s == St::ok)
                s = random_to_key(et, BV(r, et.keybytes), outs[i]);
        }
        // A plain stack array does not zero itself as Bytes does, so this runs on failure too.
        wipe(r, sizeof r);
        return s;
    }

    St prf(const EncInfo &et, BV key, BV in, Bytes &out) const override {
        Bytes tmp;
        St s = digest(Md::sha1, {in}, tmp);
        if (s != St::ok)
            return s;
        // Cuts the 20-byte digest to 16, a whole number of blocks for both ciphers (two of 8 bytes
        // or one of 16), as unpadded CBC requires.
        tmp.resize(16);
        Bytes kp;
        s = dk(et, key, bv("prf"), kp);
        if (s != St::ok)
            return s;
        out.assign(16, 0);
        return cbc(et.blk, true, bv(kp), nullptr, bv(tmp), out.data());
    }

    St string_to_key(const EncInfo &et, BV password, BV salt, BV params, Bytes &key) const override {
        Bytes tkey(et.keylength, 0);
        if (et.num == 16) {
            Bytes ps = concat({password, salt});
            Bytes folded = nfold(bv(ps), 21);
            des3_random_to_key(bv(folded), tkey.data());
        } else {
            St s = pbkdf2(Md::sha1, password, salt, s2k_iterations(et, params), tkey.data(),
                          tkey.size());
            if (s != St::ok)
                return s;
        }
        return dk(et, bv(tkey), bv("kerberos"), key);
    }

    St random_to_key(const EncInfo &et, BV in, uint8_t *out) const override {
        if (et.num != 16)
            return Profile::random_to_key(et, in, out);
        des3_random_to_key(in, out);
        return St::ok;
    }
};

} // namespace

const Profile &simplified_profile() {
    static const Simplified p;
    return p;
}

} // namespace riv5c
