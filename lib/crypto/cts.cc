// CBC mode with ciphertext stealing (the variant that always swaps the last two blocks), built by
// hand over the raw block cipher so the cipher state that follows a message is exactly the last
// block CBC produced.
#include "common.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace riv5c {

St cts_encrypt(Blk b, BV key, uint8_t *iv, BV in, uint8_t *out) {
    const size_t bs = 16;
    const size_t n = in.size();
    if (blk_size(b) != bs || n < bs)
        return St::bad_msize;
    if (n == bs)
        return cbc(b, true, key, iv, in, out);
    const size_t full = (n + bs - 1) / bs * bs; // zero-padded length
    const size_t last = n - (full - bs);        // bytes in the final partial block, 1..16
    Bytes buf(full, 0);
    std::memcpy(buf.data(), in.data(), n);
    St s = cbc(b, true, key, iv, BV(buf.data(), full), buf.data());
    if (s != St::ok)
        return s;
    // iv now holds the last CBC block, which moves to second-to-last place.
    std::memcpy(out, buf.data(), full - 2 * bs);
    std::memcpy(out + full - 2 * bs, buf.data() + full - bs, bs);
    std::memcpy(out + full - bs, buf.data() + full - 2 * bs, last);
    return St::ok;
}

St cts_decrypt(Blk b, BV key, uint8_t *iv, BV in, uint8_t *out) {
    const size_t bs = 16;
    const size_t n = in.size();
    if (blk_size(b) != bs || n < bs)
        return St::bad_msize;
    uint8_t zero[16] = {0};
    uint8_t *state = iv != nullptr ? iv : zero;
    if (n == bs)
        return cbc(b, false, key, state, in, out);
    const size_t full = (n + bs - 1) / bs * bs;
    const size_t last = n - (full - bs);
    const size_t head = full - 2 * bs; // blocks before the swapped pair
    uint8_t prev[16];
    std::memcpy(prev, state, bs);
    if (head > 0) {
        St s = cbc(b, false, key, prev, in.subspan(0, head), out);
        if (s != St::ok)
            return s;
    }
    // in[head .. head+16) is the final CBC block Cn; in[head+16 .. n) the cut block C(n-1)'.
    // Scratch in a zeroing buffer: cn | D(Cn) | C(n-1) | P(n-1) | Pn.
    Bytes scratch(5 * bs, 0);
    uint8_t *cn = scratch.data(), *d = cn + bs, *cn1 = d + bs, *p = cn1 + bs, *pn = p + bs;
    std::memcpy(cn, in.data() + head, bs);
    St s = ecb(b, false, key, BV(cn, bs), d);
    if (s != St::ok)
        return s;
    // Pn = D(Cn) xor C(n-1), where C(n-1) = cut block | tail of D(Cn).
    std::memcpy(cn1, in.data() + head + bs, last);
    std::memcpy(cn1 + last, d + last, bs - last);
    for (size_t i = 0; i < last; i++)
        pn[i] = uint8_t(d[i] ^ cn1[i]);
    s = ecb(b, false, key, BV(cn1, bs), p);
    if (s != St::ok)
        return s;
    for (size_t i = 0; i < bs; i++)
        p[i] = uint8_t(p[i] ^ prev[i]);
    std::memcpy(out + head, p, bs);
    std::memcpy(out + head + bs, pn, last);
    if (iv != nullptr)
        std::memcpy(iv, cn, bs);
    return St::ok;
}

namespace {

// The derivation constants are usage numbers with a kind byte, or fixed labels: the same few
// over and over. Their n-fold is kept per thread (never a secret) instead of being recomputed
// for every derivation.
const Bytes &folded_constant(BV constant, size_t bs) {
    struct Memo {
        Bytes in;
        Bytes out;
    };
    constexpr size_t max_entries = 32;
    thread_local std::vector<Memo> memo;
    for (const Memo &m : memo)
        if (m.out.size() == bs && m.in.size() == constant.size() &&
            std::equal(m.in.begin(), m.in.end(), constant.begin()))
            return m.out;
    if (memo.size() >= max_entries)
        memo.erase(memo.begin());
    memo.push_back(Memo{Bytes(constant.begin(), constant.end()), nfold(constant, bs)});
    return memo.back().out;
}

} // namespace

St derive_random(Blk b, BV key, BV constant, size_t outlen, Bytes &out) {
    const size_t bs = blk_size(b);
    if (constant.size() == bs)
        return ecb_feedback(b, key, constant, outlen, out);
    const Bytes &folded = folded_constant(constant, bs);
    return ecb_feedback(b, key, bv(folded), outlen, out);
}

namespace {

bool des_weak(const uint8_t *k) {
    // The 16 weak and semi-weak DES keys (with odd parity).
    static const uint8_t weak[16][8] = {
        {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe},
        {0x1f, 0x1f, 0x1f, 0x1f, 0x0e, 0x0e, 0x0e, 0x0e}, {0xe0, 0xe0, 0xe0, 0xe0, 0xf1, 0xf1, 0xf1, 0xf1},
        {0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe}, {0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01},
        {0x1f, 0xe0, 0x1f, 0xe0, 0x0e, 0xf1, 0x0e, 0xf1}, {0xe0, 0x1f, 0xe0, 0x1f, 0xf1, 0x0e, 0xf1, 0x0e},
        {0x01, 0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1}, {0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1, 0x01},
        {0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e, 0xfe}, {0xfe, 0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e},
        {0x01, 0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e}, {0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e, 0x01},
        {0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1, 0xfe}, {0xfe, 0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1},
    };
    for (const auto &w : weak)
        if (std::memcmp(w, k, 8) == 0)
            return true;
    return false;
}

uint8_t odd_parity(uint8_t v) {
    uint8_t x = v >> 1;
    unsigned ones = 0;
    for (int i = 0; i < 7; i++)
        ones += (x >> i) & 1u;
    return uint8_t((v & 0xfe) | ((ones & 1u) ? 0 : 1));
}

} // namespace

void des3_random_to_key(BV in, uint8_t *out) {
    for (size_t g = 0; g < 3; g++) {
        const uint8_t *b = in.data() + 7 * g;
        uint8_t *k = out + 8 * g;
        uint8_t eighth = 0;
        for (int i = 0; i < 7; i++) {
            k[i] = b[i];
            eighth = uint8_t(eighth | ((b[i] & 1u) << (i + 1)));
        }
        k[7] = eighth;
        for (int i = 0; i < 8; i++)
            k[i] = odd_parity(k[i]);
        if (des_weak(k))
            k[7] ^= 0xf0;
    }
}

} // namespace riv5c
