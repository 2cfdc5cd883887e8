/*
 * riv5int/bytes_order.h: the shared byte cursor pair (riv5int/bytes.h) with the byte order of a
 * format's numbers chosen when the cursor is made, header-only C++. The oldest credential-cache
 * and keytab versions store their numbers in host order; the others, and the GSS-API mechanism's
 * exported contexts, in big-endian order.
 */
#ifndef RIV5INT_BYTES_ORDER_H
#define RIV5INT_BYTES_ORDER_H

#ifdef __cplusplus

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "riv5int/bytes.h"

namespace riv5int {

// Reads numbers and counted fields from a span, in big-endian or host order.
class OrderedReader : public ByteReader {
public:
    OrderedReader(std::span<const uint8_t> s, bool big_endian = true)
        : ByteReader(s), big_(big_endian) {}

    void set_big_endian(bool big) { big_ = big; }

    bool u16(uint16_t &out) { return big_ ? be16(out) : le16(out); }
    bool u32(uint32_t &out) { return big_ ? be32(out) : le32(out); }
    bool s32(int32_t &out) {
        uint32_t v;
        if (!u32(v))
            return false;
        out = static_cast<int32_t>(v);
        return true;
    }
    // A sub-reader over the next n bytes, with the same byte order; this reader moves past them.
    bool sub(size_t n, OrderedReader &out) {
        std::span<const uint8_t> s;
        if (!bytes(n, s))
            return false;
        out = OrderedReader(s, big_);
        return true;
    }

private:
    bool big_;
};

// Appends numbers and counted fields to a wiping buffer, in big-endian or host order.
class OrderedWriter : public ByteBuilder {
public:
    explicit OrderedWriter(bool big_endian = true) : big_(big_endian) {}

    void u16(uint16_t v) { big_ ? be16(v) : le16(v); }
    void u32(uint32_t v) { big_ ? be32(v) : le32(v); }
    // Overwrites four bytes at an earlier offset (for a length written before its contents).
    void patch_u32(size_t at, uint32_t v) { big_ ? patch_be32(at, v) : patch_le32(at, v); }

private:
    bool big_;
};

inline bool host_is_big_endian() {
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

}  // namespace riv5int

#endif /* __cplusplus */

#endif /* RIV5INT_BYTES_ORDER_H */
