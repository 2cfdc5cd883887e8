// n-fold (RFC 3961 section 5.1): copies of the input, each rotated right by 13 bits more than the
// one before, fill the least common multiple of the two lengths; the n-byte chunks of that string
// are summed with one's-complement (end-around carry) addition.
#include "common.h"

#include <numeric>

namespace riv5c {

Bytes nfold(BV in, size_t outbytes) {
    Bytes out(outbytes, 0);
    if (in.empty() || outbytes == 0)
        return out;
    const size_t n = in.size();
    const size_t nbits = n * 8;
    const size_t total = std::lcm(n, outbytes);
    // The string of rotated copies: byte i belongs to copy i / n, rotated right by 13 bits per
    // copy. Since the rotation wraps at a byte boundary, each byte comes from at most two
    // neighbouring input bytes.
    Bytes all(total, 0);
    for (size_t i = 0; i < total; i++) {
        const size_t copy = i / n, j = i % n;
        const size_t rot = (13 * copy) % nbits;
        const size_t src = (8 * j + nbits - rot) % nbits; // first source bit of this byte
        const size_t q = src / 8, sh = src % 8;
        if (sh == 0)
            all[i] = in[q];
        else
            all[i] = uint8_t((in[q] << sh) | (in[(q + 1) % n] >> (8 - sh)));
    }
    // Sum of the outbytes-long chunks, one's-complement.
    for (size_t pos = 0; pos < total; pos += outbytes) {
        unsigned carry = 0;
        for (size_t j = outbytes; j-- > 0;) {
            unsigned sum = unsigned(out[j]) + all[pos + j] + carry;
            out[j] = uint8_t(sum);
            carry = sum >> 8;
        }
        while (carry != 0) {
            for (size_t j = outbytes; j-- > 0 && carry != 0;) {
                unsigned sum = unsigned(out[j]) + carry;
                out[j] = uint8_t(sum);
                carry = sum >> 8;
            }
        }
    }
    return out;
}

} // namespace riv5c
