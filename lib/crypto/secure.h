// Internal building blocks of the crypto library: byte buffers that zero themselves, views, and the
// status values every internal routine returns (the C entry points turn them into error codes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <string_view>
#include <vector>

// Internal routines stay out of the shared library's dynamic symbol table.
#define RIV5C_HIDDEN __attribute__((visibility("hidden")))

namespace riv5c RIV5C_HIDDEN {

// Zeroes the bytes in a way the compiler must keep.
void wipe(void *p, size_t n) noexcept;

// Allocator that zeroes memory before handing it back, so every key, derived key, password and
// plaintext scratch buffer is cleared on every path, including exceptions.
template <class T> struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U> ZeroingAllocator(const ZeroingAllocator<U> &) noexcept {}
    T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
    void deallocate(T *p, size_t n) noexcept {
        wipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U> bool operator==(const ZeroingAllocator<U> &) const noexcept { return true; }
};

using Bytes = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;
using BV = std::span<const uint8_t>;
using MBV = std::span<uint8_t>;

inline BV bv(std::string_view s) noexcept {
    return BV(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}
inline BV bv(const Bytes &b) noexcept { return BV(b.data(), b.size()); }

// Outcome of an internal operation.
enum class St {
    ok,
    bad_enctype,    // enctype not implemented or not the key's
    bad_keysize,    // key of the wrong length for its enctype
    bad_msize,      // message or buffer of a wrong length
    integrity,      // integrity check failed
    internal,       // the primitive library failed
    nomem,          // allocation failed
    bad_params,     // malformed or out-of-range string-to-key parameters
    bad_utf8,       // password is not valid UTF-8
    inapp_cksum,    // keyed checksum without a fitting key
    sumtype_nosupp, // unknown checksum type
    inval,          // bad argument
};

inline void be32(uint8_t *p, uint32_t v) noexcept {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void le32(uint8_t *p, uint32_t v) noexcept {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Concatenates byte strings into a zeroing buffer.
Bytes concat(std::initializer_list<BV> parts);

// Constant-time comparison of two equally long byte strings.
bool ct_equal(BV a, BV b) noexcept;

} // namespace riv5c
