/*
 * Hashes a byte span by mixing each whole 4-byte little-endian block into a running state that
 * starts at the seed, then the one to three leftover bytes, then the length, before a final
 * scramble spreads the bits.
 */
#include "murmur3.h"

#include "riv5_inline.h"

namespace kdc {

namespace {

// r has to stay between 1 and 31, since a shift by 32 is undefined; the callers pass 13 and 15.
constexpr uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

constexpr uint32_t fmix32(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

}  // namespace

uint32_t murmur3_x86_32(std::span<const unsigned char> bytes, uint32_t seed)
{
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;
    const size_t nblocks = bytes.size() / 4;
    uint32_t h1 = seed;

    for (size_t i = 0; i < nblocks; i++) {
        uint32_t k1 = load_32_le(bytes.subspan(i * 4, 4).data());
        k1 *= c1;
        k1 = rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl32(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }

    std::span<const unsigned char> tail = bytes.subspan(nblocks * 4);
    uint32_t k1 = 0;
    switch (tail.size()) {
    case 3:
        k1 ^= uint32_t(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k1 ^= uint32_t(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= c1;
        k1 = rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        break;
    default:
        break;
    }

    // Trailing zero bytes leave k1 at 0 and so h1 unchanged; the length is what tells such inputs
    // apart.
    h1 ^= uint32_t(bytes.size());
    return fmix32(h1);
}

}  // namespace kdc
