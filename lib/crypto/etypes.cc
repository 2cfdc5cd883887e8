// The enctype table: sizes and algorithm families of every enctype we know, names-only entries
// included so that sizes and similarity can be answered for them.
#include "etypes.h"

#include <array>
#include <cstring>

namespace riv5c {

size_t EncInfo::encrypt_len(size_t n) const noexcept {
    // The padded branch rounds confounder plus plaintext up to whole 8-byte blocks before the
    // trailer: 10 bytes under enctype 16 give (8 + 10 + 7) / 8 * 8 = 24, plus 20, so 44.
    if (num == 16)
        return (conf + n + 7) / 8 * 8 + trailer;
    // The table gives this enctype a trailer of 0, so its 16 extra bytes are added here: 10 bytes
    // become 16 + 8 + 10 = 34.
    if (num == 23)
        return 16 + conf + n;
    return conf + n + trailer;
}

// The default derive_kinds calls this, so a profile that overrides neither gets St::internal when
// usage keys are requested.
St Profile::derive_usage(const EncInfo &, BV, int32_t, uint8_t, Bytes &) const { return St::internal; }

St Profile::random_to_key(const EncInfo &et, BV in, uint8_t *out) const {
    // The caller must pass at least et.keylength bytes, as in.size() is not looked at. The plain
    // copy suits only enctypes whose keybytes equal keylength, unlike enctype 16 with 21 and 24.
    std::memcpy(out, in.data(), et.keylength);
    return St::ok;
}

namespace {

const std::array<EncInfo, 13> &table() {
    // Built on the first call and never changed or destroyed early, so pointers handed out by
    // find_enctype can be kept. The values are positional and must follow the field order of
    // EncInfo.
    static const std::array<EncInfo, 13> t = {{
        {1, "des-cbc-crc", 7, 8, 8, 4, 8, 8, 8, 1, 4, 0, true, nullptr, Blk::des3},
        {2, "des-cbc-md4", 7, 8, 8, 16, 8, 8, 8, 3, 24, 0, true, nullptr, Blk::des3},
        {3, "des-cbc-md5", 7, 8, 8, 16, 8, 8, 8, 8, 24, 0, true, nullptr, Blk::des3},
        {6, "des3-cbc-raw", 21, 24, 8, 0, 8, 8, 8, 0, 0, 0, true, nullptr, Blk::des3},
        {16, "des3-cbc-sha1", 21, 24, 8, 20, 8, 16, 8, 12, 20, 0, false, &simplified_profile(),
         Blk::des3},
        {17, "aes128-cts-hmac-sha1-96", 16, 16, 16, 12, 1, 16, 16, 15, 12, 4096, false,
         &simplified_profile(), Blk::aes128},
        {18, "aes256-cts-hmac-sha1-96", 32, 32, 16, 12, 1, 16, 16, 16, 12, 4096, false,
         &simplified_profile(), Blk::aes256},
        {19, "aes128-cts-hmac-sha256-128", 16, 16, 16, 16, 1, 32, 16, 19, 16, 32768, false,
         &aes_sha2_profile(), Blk::aes128},
        {20, "aes256-cts-hmac-sha384-192", 32, 32, 16, 24, 1, 48, 16, 20, 24, 32768, false,
         &aes_sha2_profile(), Blk::aes256},
        {23, "arcfour-hmac", 16, 16, 8, 0, 1, 20, 0, -138, 16, 0, false, &arcfour_profile(),
         Blk::aes128},
        {24, "arcfour-hmac-exp", 16, 16, 8, 0, 1, 20, 0, -138, 16, 0, true, nullptr, Blk::aes128},
        {25, "camellia128-cts-cmac", 16, 16, 16, 16, 1, 16, 16, 17, 16, 32768, false,
         &camellia_profile(), Blk::cam128},
        {26, "camellia256-cts-cmac", 32, 32, 16, 16, 1, 16, 16, 18, 16, 32768, false,
         &camellia_profile(), Blk::cam256},
    }};
    return t;
}

} // namespace

std::span<const EncInfo> enctype_table() noexcept { return std::span<const EncInfo>(table()); }

const EncInfo *find_enctype(int32_t num) noexcept {
    for (const EncInfo &e : table())
        if (e.num == num)
            return &e;
    return nullptr;
}

const EncInfo *impl_enctype(int32_t num) noexcept {
    const EncInfo *e = find_enctype(num);
    // A null profile marks a names-only entry: find_enctype(24) succeeds, but this returns null
    // for it.
    if (e == nullptr || e->prof == nullptr)
        return nullptr;
    if (num == 23 && !legacy_available())
        return nullptr;
    return e;
}

St check_mac(St s, BV computed, BV received) noexcept {
    // An earlier failure must skip the comparison, because open then passes a MAC buffer that may
    // never have been filled.
    if (s == St::ok && !ct_equal(computed, received))
        return St::integrity;
    return s;
}

St finish_decrypt(St s, const EncInfo &et, uint8_t *out, size_t clen, size_t *outlen) noexcept {
    if (s != St::ok) {
        wipe(out, clen);
        return s;
    }
    *outlen = clen - et.conf;
    // Source and target can overlap, hence memmove. With a 16-byte confounder and clen 26, bytes
    // 16..25 move to 0..9 and bytes 10..25 are then zeroed.
    if (*outlen != 0)
        std::memmove(out, out + et.conf, *outlen);
    wipe(out + *outlen, clen - *outlen);
    return St::ok;
}

St DerivedKeyProfile::encrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *state, BV conf,
                              BV plain, uint8_t *out) const {
    UsageKeys k;
    St s = k.get(et, key, usage, UsageKeys::want_enc);
    if (s != St::ok)
        return s;
    const size_t clen = et.encrypt_len(plain.size()) - et.trailer;
    // The plaintext moves before the confounder is written, so a plain that overlaps the start of
    // out is not overwritten first.
    if (!plain.empty())
        std::memmove(out + et.conf, plain.data(), plain.size());
    std::memcpy(out, conf.data(), et.conf);
    // For 10 bytes under enctype 16 this zeroes 24 - 8 - 10 = 6 bytes; the CTS enctypes have
    // nothing to fill.
    std::memset(out + et.conf + plain.size(), 0, clen - et.conf - plain.size());
    return seal(et, k, state, out, clen);
}

St DerivedKeyProfile::decrypt(const EncInfo &et, BV key, int32_t usage, uint8_t *state, BV ct,
                              uint8_t *out, size_t *outlen) const {
    // Keeps both later subtractions from wrapping. For enctype 17 the minimum is 16 + 12 = 28
    // bytes, which also leaves CTS the full block it requires.
    if (ct.size() < et.conf + et.trailer)
        return St::bad_msize;
    const size_t clen = ct.size() - et.trailer;
    // Padding is checked but not removed later: 10 bytes sealed under enctype 16 come back as 24 -
    // 8 = 16, ending in six zeros.
    if (et.padding > 1 && clen % et.padding != 0)
        return St::bad_msize;
    UsageKeys k;
    St s = k.get(et, key, usage, UsageKeys::want_enc);
    if (s != St::ok)
        return s;
    return open(et, k, state, ct, clen, out, outlen);
}

St DerivedKeyProfile::checksum(const EncInfo &et, BV key, int32_t usage, BV data, Bytes &out) const {
    UsageKeys k;
    St s = k.get(et, key, usage, UsageKeys::want_cksum);
    if (s != St::ok)
        return s;
    uint8_t h[64];
    s = k.kc().mac({data}, h);
    if (s == St::ok)
        out.assign(h, h + et.cksum_len);
    return s;
}

// MAC with Ki over the plaintext, then the same bytes encrypted in place under Ke, and the MAC
// cut to the trailer behind them.
St DerivedKeyProfile::seal(const EncInfo &et, UsageKeys &k, uint8_t *state, uint8_t *out,
                           size_t clen) const {
    uint8_t h[64];
    St s = k.ki().mac({BV(out, clen)}, h);
    if (s != St::ok)
        return s;
    // Enctype 16 has 8-byte blocks, which cts_encrypt refuses, and its data is already padded to
    // whole blocks.
    if (et.num == 16)
        s = k.ke().cbc(true, state, BV(out, clen), out);
    else
        s = cts_encrypt(k.ke(), state, BV(out, clen), out);
    if (s != St::ok)
        return s;
    std::memcpy(out + clen, h, et.trailer);
    return St::ok;
}

St DerivedKeyProfile::open(const EncInfo &et, UsageKeys &k, uint8_t *state, BV ct, size_t clen,
                           uint8_t *out, size_t *outlen) const {
    uint8_t saved[16], mac[64];
    // Decryption advances state before the MAC can be checked, so the old value is kept for the
    // rollback below.
    if (state != nullptr)
        std::memcpy(saved, state, et.state_len);
    std::memcpy(mac, ct.data() + clen, et.trailer); // ct and out may be the same buffer
    St s;
    if (et.num == 16)
        s = k.ke().cbc(false, state, ct.subspan(0, clen), out);
    else
        s = cts_decrypt(k.ke(), state, ct.subspan(0, clen), out);
    uint8_t h[64];
    if (s == St::ok)
        s = k.ki().mac({BV(out, clen)}, h);
    s = finish_decrypt(check_mac(s, BV(h, et.trailer), BV(mac, et.trailer)), et, out, clen, outlen);
    if (s != St::ok && state != nullptr)
        std::memcpy(state, saved, et.state_len);
    return s;
}

uint32_t s2k_iterations(const EncInfo &et, BV params) noexcept {
    if (params.size() != 4)
        return et.default_iter;
    // Big-endian: bytes 00 00 10 00 give 4096. The casts keep the shifts unsigned, since a high
    // first byte would not fit a signed int.
    return uint32_t(params[0]) << 24 | uint32_t(params[1]) << 16 | uint32_t(params[2]) << 8 | params[3];
}

} // namespace riv5c
