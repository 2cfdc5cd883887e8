// CBC mode with ciphertext stealing (the variant that always swaps the last two blocks), built by
// hand over the raw block cipher so the cipher state that follows a message is exactly the last
// block CBC produced.
#include "common.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace riv5c {

St cts_encrypt(Cipher &c, uint8_t *iv, BV in, uint8_t *out) {
    const size_t bs = 16;
    const size_t n = in.size();
    if (blk_size(c.blk()) != bs || n < bs)
        return St::bad_msize;
    if (n == bs)
        return c.cbc(true, iv, in, out);
    uint8_t zero[16] = {0};
    uint8_t *state = iv != nullptr ? iv : zero;
    const size_t full = (n + bs - 1) / bs * bs; // zero-padded length
    const size_t last = n - (full - bs);        // bytes in the final partial block, 1..16
    // The final block, zero-padded, is read before anything is written over it (in and out may
    // be the same buffer).
    uint8_t tail[16] = {0}, prev[16];
    std::memcpy(tail, in.data() + full - bs, last);
    St s = c.cbc(true, state, in.subspan(0, full - bs), out);
    if (s == St::ok) {
        // out now ends with C(n-1), state == C(n-1); then Cn = E(tail xor C(n-1)).
        std::memcpy(prev, out + full - 2 * bs, bs);
        s = c.cbc(true, state, BV(tail, bs), tail);
    }
    if (s == St::ok) {
        // Cn moves to second-to-last place, C(n-1) is cut to the length of the final block.
        std::memcpy(out + full - 2 * bs, tail, bs);
        std::memcpy(out + full - bs, prev, last);
    }
    wipe(tail, sizeof tail);
    return s;
}

St cts_decrypt(Cipher &c, uint8_t *iv, BV in, uint8_t *out) {
    const size_t bs = 16;
    const size_t n = in.size();
    if (blk_size(c.blk()) != bs || n < bs)
        return St::bad_msize;
    uint8_t zero[16] = {0};
    uint8_t *state = iv != nullptr ? iv : zero;
    if (n == bs)
        return c.cbc(false, state, in, out);
    const size_t full = (n + bs - 1) / bs * bs;
    const size_t last = n - (full - bs);
    const size_t head = full - 2 * bs; // blocks before the swapped pair
    // in[head .. head+16) is the final CBC block Cn; in[head+16 .. n) the cut block C(n-1)'.
    // Both are read before out is written (in and out may be the same buffer).
    uint8_t cn[16], d[16], cn1[16], pn[16];
    std::memcpy(cn, in.data() + head, bs);
    std::memcpy(cn1, in.data() + head + bs, last);
    St s = St::ok;
    uint8_t prev[16];
    std::memcpy(prev, state, bs);
    if (head > 0)
        s = c.cbc(false, prev, in.subspan(0, head), out);
    // D(Cn): the raw block decryption, CBC under a zero vector.
    if (s == St::ok)
        s = c.cbc(false, nullptr, BV(cn, bs), d);
    if (s == St::ok) {
        // Pn = D(Cn) xor C(n-1), where C(n-1) = cut block | tail of D(Cn); then
        // P(n-1) = D(C(n-1)) xor the block before, which is CBC with that block as the vector.
        std::memcpy(cn1 + last, d + last, bs - last);
        for (size_t i = 0; i < last; i++)
            pn[i] = uint8_t(d[i] ^ cn1[i]);
        s = c.cbc(false, prev, BV(cn1, bs), out + head);
    }
    if (s == St::ok) {
        std::memcpy(out + head + bs, pn, last);
        if (iv != nullptr)
            std::memcpy(iv, cn, bs);
    }
    wipe(d, sizeof d);
    wipe(pn, sizeof pn);
    return s;
}

St cts_encrypt(Blk b, BV key, uint8_t *iv, BV in, uint8_t *out) {
    if (key.size() != blk_keylen(b))
        return St::internal;
    ScratchCipher c(b, key);
    return cts_encrypt(c, iv, in, out);
}

St cts_decrypt(Blk b, BV key, uint8_t *iv, BV in, uint8_t *out) {
    if (key.size() != blk_keylen(b))
        return St::internal;
    ScratchCipher c(b, key);
    return cts_decrypt(c, iv, in, out);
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

St derive_random_into(Cipher &c, BV constant, uint8_t *out, size_t len) {
    const size_t bs = blk_size(c.blk());
    if (constant.size() == bs)
        return ecb_feedback_into(c, constant, out, len);
    const Bytes &folded = folded_constant(constant, bs);
    return ecb_feedback_into(c, bv(folded), out, len);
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
