// RFC 4757: arcfour-hmac (23), needing MD4 and RC4 from the legacy provider, and the HMAC-MD5
// checksum (-138), which needs only MD5.
#include "etypes.h"

#include <cstring>

namespace riv5c {

// Both the encryption keys and the checksum go through this mapping, so the two sides of an
// exchange have to agree on it. Usages 3, 8 and 9 end up with the same number and hence the same
// derived key.
uint32_t arcfour_usage(int32_t usage) noexcept {
    switch (usage) {
    case 3:
        return 8;
    case 9:
        return 8;
    case 23:
        return 13;
    default:
        return uint32_t(usage);
    }
}

// Computes Ksign = HMAC(key, label), then HMAC(Ksign, MD5(usage | data)), with the mapped usage as
// four little-endian bytes. The label's 13 bytes include the terminating NUL, which is why sizeof
// is used; strlen would give a different key.
St hmac_md5_checksum(BV key, int32_t usage, BV data, Bytes &out) {
    static const char label[] = "signaturekey"; // with its NUL
    Bytes ksign;
    St s = hmac(Md::md5, key, {BV(reinterpret_cast<const uint8_t *>(label), sizeof label)}, ksign);
    if (s != St::ok)
        return s;
    uint8_t t[4];
    le32(t, arcfour_usage(usage));
    Bytes inner;
    s = digest(Md::md5, {BV(t, 4), data}, inner);
    if (s != St::ok)
        return s;
    return hmac(Md::md5, bv(ksign), {bv(inner)}, out);
}

namespace {

// UTF-8 to UTF-16LE; false when the input is not valid UTF-8 (overlong forms, surrogates and
// values above U+10FFFF are refused).
bool utf8_to_utf16le(BV in, Bytes &out) {
    out.clear();
    // Two output bytes per input byte is the upper bound, reached by ASCII and by nothing longer
    // except that four bytes become at most four, so the vector never has to grow.
    out.reserve(in.size() * 2);
    size_t i = 0;
    while (i < in.size()) {
        uint32_t c = in[i];
        size_t n;
        uint32_t min;
        if (c < 0x80) {
            n = 0;
            min = 0;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1;
            c &= 0x1f;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            c &= 0x0f;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            c &= 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        // i is below in.size(), so the subtraction cannot wrap; a sequence cut off at the end is
        // refused before its bytes are read.
        if (in.size() - i - 1 < n)
            return false;
        for (size_t k = 1; k <= n; k++) {
            uint8_t b = in[i + k];
            if ((b & 0xc0) != 0x80)
                return false;
            c = (c << 6) | (b & 0x3f);
        }
        // min is the smallest value that needs this many bytes. C0 80 decodes to 0, below 0x80,
        // and is refused as overlong.
        if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            return false;
        i += n + 1;
        // Values above 16 bits become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, giving
        // D83D and DE00, written as 3D D8 00 DE.
        if (c >= 0x10000) {
            c -= 0x10000;
            uint32_t hi = 0xd800 + (c >> 10), lo = 0xdc00 + (c & 0x3ff);
            out.push_back(uint8_t(hi));
            out.push_back(uint8_t(hi >> 8));
            out.push_back(uint8_t(lo));
            out.push_back(uint8_t(lo >> 8));
        } else {
            out.push_back(uint8_t(c));
            out.push_back(uint8_t(c >> 8));
        }
    }
    return true;
}

// A message is a 16-byte HMAC-MD5 followed by RC4 over confounder | plaintext. K1 comes from the
// key and usage, and K3 from K1 and the MAC. The cipher state argument is ignored, so messages do
// not chain.
class Arcfour final : public Profile {
    static St k1(BV key, int32_t usage, Bytes &out) {
        uint8_t t[4];
        le32(t, arcfour_usage(usage));
        return hmac(Md::md5, key, {BV(t, 4)}, out);
    }

public:
    St encrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *, BV conf, BV plain,
               uint8_t *out) const override {
        Bytes ka;
        St s = k1(key, usage, ka);
        if (s != St::ok)
            return s;
        // This copy is complete before anything is written to out, so plain may share the output
        // buffer.
        Bytes p = concat({conf.subspan(0, et.conf), plain});
        Bytes ck;
        s = hmac(Md::md5, bv(ka), {bv(p)}, ck);
        if (s != St::ok)
            return s;
        // RC4 takes no initial vector, so each message needs its own key. K3 depends on the MAC,
        // which covers the random confounder, so equal plaintexts still get different keystreams.
        Bytes k3;
        s = hmac(Md::md5, bv(ka), {bv(ck)}, k3);
        if (s != St::ok)
            return s;
        std::memcpy(out, ck.data(), 16);
        return rc4(bv(k3), bv(p), out + 16);
    }

    St decrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *, BV ct, uint8_t *out,
               size_t *outlen) const override {
        if (ct.size() < 16 + et.conf)
            return St::bad_msize;
        Bytes ka;
        St s = k1(key, usage, ka);
        if (s != St::ok)
            return s;
        BV ck = ct.subspan(0, 16);
        Bytes k3;
        s = hmac(Md::md5, bv(ka), {ck}, k3);
        if (s != St::ok)
            return s;
        // The MAC covers the plaintext, so decryption has to come first. It goes to a private
        // buffer, which keeps unverified bytes out of the caller's and leaves ck intact if out
        // shares memory with ct.
        Bytes p(ct.size() - 16, 0);
        s = rc4(bv(k3), ct.subspan(16), p.data());
        if (s != St::ok)
            return s;
        Bytes check;
        s = hmac(Md::md5, bv(ka), {bv(p)}, check);
        if (s != St::ok)
            return s;
        // Compared in constant time, so timing does not tell how many bytes matched.
        if (!ct_equal(bv(check), ck))
            return St::integrity;
        *outlen = p.size() - et.conf;
        if (*outlen != 0)
            std::memcpy(out, p.data() + et.conf, *outlen);
        return St::ok;
    }

    St checksum(const EncInfo &, BV key, int32_t usage, BV data, Bytes &out) const override {
        return hmac_md5_checksum(key, usage, data, out);
    }

    St prf(const EncInfo &, BV key, BV in, Bytes &out) const override {
        return hmac(Md::sha1, key, {in}, out);
    }

    // The key is the MD4 digest of the password in UTF-16LE. Salt and parameters are not used, so
    // equal passwords give equal keys for every principal.
    St string_to_key(const EncInfo &, BV password, BV, BV, Bytes &key) const override {
        Bytes u16;
        if (!utf8_to_utf16le(password, u16))
            return St::bad_utf8;
        return digest(Md::md4, {bv(u16)}, key);
    }
};

} // namespace

const Profile &arcfour_profile() {
    static const Arcfour p;
    return p;
}

} // namespace riv5c
