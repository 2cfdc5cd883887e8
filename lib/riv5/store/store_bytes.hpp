// The byte cursors of the file formats of caches, keytabs and replay caches: the shared cursor
// pair (riv5int/bytes.h) with the byte order of a format's numbers chosen when the cursor is
// made, since the oldest cache and keytab versions store them in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "riv5int/bytes.h"

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace riv5store {

// Zeroes memory in a way the compiler may not drop.
void wipe(void *p, size_t n) noexcept;

// A byte vector that wipes its contents when grown, cleared or destroyed.
using SecureBytes = riv5int::WipedBytes;

// Reads numbers and counted fields from a span, in big-endian or host order.
class Reader : public riv5int::ByteReader {
public:
    Reader(std::span<const uint8_t> s, bool big_endian = true) : ByteReader(s), big_(big_endian) {}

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
    bool sub(size_t n, Reader &out) {
        std::span<const uint8_t> s;
        if (!bytes(n, s))
            return false;
        out = Reader(s, big_);
        return true;
    }

private:
    bool big_;
};

// Appends numbers and counted fields to a wiping buffer, in big-endian or host order.
class Writer : public riv5int::ByteBuilder {
public:
    explicit Writer(bool big_endian = true) : big_(big_endian) {}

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

}  // namespace riv5store

#pragma GCC visibility pop
