// n-fold (RFC 3961 section 5.1): copies of the input, each rotated right by 13 bits more than the
// one before, fill the least common multiple of the two lengths; the n-byte chunks of that string
// are summed with one's-complement (end-around carry) addition.
#include "common.h"

#include <numeric>

namespace riv5c {

namespace {

// Bit i of a string (bit 0 is the most significant bit of the first byte).
inline unsigned bit_at(BV s, size_t i) { return (s[i / 8] >> (7 - i % 8)) & 1u; }

} // namespace

Bytes nfold(BV in, size_t outbytes) {
    Bytes out(outbytes, 0);
    if (in.empty() || outbytes == 0)
        return out;
    const size_t inbytes = in.size();
    const size_t total = std::lcm(inbytes, outbytes);
    const size_t nbits = inbytes * 8;
    Bytes chunk(outbytes, 0);
    for (size_t pos = 0; pos < total; pos += outbytes) {
        // Build the chunk of the rotated-copies string starting at byte pos.
        for (size_t j = 0; j < outbytes; j++) {
            uint8_t v = 0;
            for (size_t b = 0; b < 8; b++) {
                size_t bitpos = (pos + j) * 8 + b;      // position in the long string
                size_t copy = bitpos / nbits;           // which rotated copy
                size_t within = bitpos % nbits;         // bit inside that copy
                size_t rot = (13 * copy) % nbits;       // right rotation of that copy
                size_t src = (within + nbits - rot) % nbits;
                v = uint8_t((v << 1) | bit_at(in, src));
            }
            chunk[j] = v;
        }
        // out += chunk, one's-complement.
        unsigned carry = 0;
        for (size_t j = outbytes; j-- > 0;) {
            unsigned s = unsigned(out[j]) + chunk[j] + carry;
            out[j] = uint8_t(s);
            carry = s >> 8;
        }
        while (carry != 0) {
            for (size_t j = outbytes; j-- > 0 && carry != 0;) {
                unsigned s = unsigned(out[j]) + carry;
                out[j] = uint8_t(s);
                carry = s >> 8;
            }
        }
    }
    return out;
}

} // namespace riv5c
