// MurmurHash3, 32-bit x86 form, over a byte span with a caller-chosen seed.
#ifndef KDC_MURMUR3_H
#define KDC_MURMUR3_H

#include <cstdint>
#include <span>

namespace kdc {

uint32_t murmur3_x86_32(std::span<const unsigned char> bytes, uint32_t seed);

}  // namespace kdc

#endif
