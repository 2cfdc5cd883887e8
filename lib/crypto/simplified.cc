// RFC 3961 simplified profile: des3-cbc-sha1 (16) and the AES SHA-1 enctypes of RFC 3962 (17, 18).
#include "etypes.h"

#include <cstring>

namespace riv5c {

namespace {

class Simplified final : public Profile {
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

    St derive_usage(const EncInfo &et, BV key, int32_t usage, uint8_t kind, Bytes &out) const override {
        uint8_t c[5];
        be32(c, uint32_t(usage));
        c[4] = kind;
        return dk(et, key, BV(c, 5), out);
    }

    St encrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *state, BV conf, BV plain,
               uint8_t *out) const override {
        Bytes ke, ki;
        St s = derived_key(et, key, usage, 0xAA, ke);
        if (s == St::ok)
            s = derived_key(et, key, usage, 0x55, ki);
        if (s != St::ok)
            return s;
        const size_t clen = et.encrypt_len(plain.size()) - et.trailer;
        Bytes p(clen, 0);
        std::memcpy(p.data(), conf.data(), et.conf);
        if (!plain.empty())
            std::memcpy(p.data() + et.conf, plain.data(), plain.size());
        if (et.num == 16)
            s = cbc(et.blk, true, bv(ke), state, bv(p), out);
        else
            s = cts_encrypt(et.blk, bv(ke), state, bv(p), out);
        if (s != St::ok)
            return s;
        Bytes h;
        s = hmac(Md::sha1, bv(ki), {bv(p)}, h);
        if (s != St::ok)
            return s;
        std::memcpy(out + clen, h.data(), et.trailer);
        return St::ok;
    }

    St decrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *state, BV ct, uint8_t *out,
               size_t *outlen) const override {
        if (ct.size() < et.conf + et.trailer)
            return St::bad_msize;
        const size_t clen = ct.size() - et.trailer;
        if (et.num == 16 && clen % 8 != 0)
            return St::bad_msize;
        Bytes ke, ki;
        St s = derived_key(et, key, usage, 0xAA, ke);
        if (s == St::ok)
            s = derived_key(et, key, usage, 0x55, ki);
        if (s != St::ok)
            return s;
        Bytes p(clen, 0);
        uint8_t saved[16];
        if (state != nullptr)
            std::memcpy(saved, state, et.state_len);
        if (et.num == 16)
            s = cbc(et.blk, false, bv(ke), state, ct.subspan(0, clen), p.data());
        else
            s = cts_decrypt(et.blk, bv(ke), state, ct.subspan(0, clen), p.data());
        if (s != St::ok)
            return s;
        Bytes h;
        s = hmac(Md::sha1, bv(ki), {bv(p)}, h);
        if (s != St::ok)
            return s;
        if (!ct_equal(BV(h.data(), et.trailer), ct.subspan(clen))) {
            if (state != nullptr)
                std::memcpy(state, saved, et.state_len);
            return St::integrity;
        }
        *outlen = clen - et.conf;
        if (*outlen != 0)
            std::memcpy(out, p.data() + et.conf, *outlen);
        return St::ok;
    }

    St checksum(const EncInfo &et, BV key, int32_t usage, BV data, Bytes &out) const override {
        Bytes kc;
        St s = derived_key(et, key, usage, 0x99, kc);
        if (s != St::ok)
            return s;
        s = hmac(Md::sha1, bv(kc), {data}, out);
        if (s == St::ok)
            out.resize(et.cksum_len);
        return s;
    }

    St prf(const EncInfo &et, BV key, BV in, Bytes &out) const override {
        Bytes tmp;
        St s = digest(Md::sha1, {in}, tmp);
        if (s != St::ok)
            return s;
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
            uint32_t iter = et.default_iter;
            if (params.size() == 4)
                iter = uint32_t(params[0]) << 24 | uint32_t(params[1]) << 16 | uint32_t(params[2]) << 8 |
                       params[3];
            St s = pbkdf2(Md::sha1, password, salt, iter, tkey.data(), tkey.size());
            if (s != St::ok)
                return s;
        }
        return dk(et, bv(tkey), bv("kerberos"), key);
    }

    St random_to_key(const EncInfo &et, BV in, uint8_t *out) const override {
        if (et.num == 16)
            des3_random_to_key(in, out);
        else
            std::memcpy(out, in.data(), et.keylength);
        return St::ok;
    }
};

} // namespace

const Profile &simplified_profile() {
    static const Simplified p;
    return p;
}

} // namespace riv5c
