// Bounded byte cursors and wiping buffers for the file formats of caches, keytabs and replay caches.
// A Reader never reads past the span it was given: every call checks what remains and reports
// failure instead. A Writer appends to a buffer whose bytes are wiped when it goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace riv5store {

// Zeroes memory in a way the compiler may not drop.
void wipe(void *p, size_t n) noexcept;

// A byte vector that wipes its contents when destroyed or cleared through wipe_clear().
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(size_t n) : v_(n) {}
    SecureBytes(const uint8_t *p, size_t n) : v_(p, p + n) {}
    explicit SecureBytes(std::span<const uint8_t> s) : v_(s.begin(), s.end()) {}
    SecureBytes(const SecureBytes &o) : v_(o.v_) {}
    SecureBytes(SecureBytes &&o) noexcept : v_(std::move(o.v_)) {}
    SecureBytes &operator=(const SecureBytes &o) {
        if (this != &o) {
            wipe_clear();
            v_ = o.v_;
        }
        return *this;
    }
    SecureBytes &operator=(SecureBytes &&o) noexcept {
        if (this != &o) {
            wipe_clear();
            v_ = std::move(o.v_);
        }
        return *this;
    }
    ~SecureBytes() { wipe_clear(); }

    void wipe_clear() noexcept {
        if (!v_.empty())
            wipe(v_.data(), v_.size());
        v_.clear();
    }
    // Grows the buffer; the old storage is wiped before it is released.
    void append(const uint8_t *p, size_t n);
    void append(std::span<const uint8_t> s) { append(s.data(), s.size()); }
    void resize(size_t n);

    uint8_t *data() { return v_.data(); }
    const uint8_t *data() const { return v_.data(); }
    size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    uint8_t &operator[](size_t i) { return v_[i]; }
    uint8_t operator[](size_t i) const { return v_[i]; }
    std::span<const uint8_t> span() const { return {v_.data(), v_.size()}; }
    bool operator==(const SecureBytes &o) const { return v_ == o.v_; }

private:
    std::vector<uint8_t> v_;
};

// Reads numbers and counted fields from a span, in big-endian or host order.
class Reader {
public:
    Reader(std::span<const uint8_t> s, bool big_endian = true) : s_(s), big_(big_endian) {}

    size_t remaining() const { return s_.size() - pos_; }
    size_t offset() const { return pos_; }
    bool empty() const { return pos_ == s_.size(); }
    void set_big_endian(bool big) { big_ = big; }

    bool u8(uint8_t &out);
    bool u16(uint16_t &out);
    bool u32(uint32_t &out);
    bool s32(int32_t &out) {
        uint32_t v;
        if (!u32(v))
            return false;
        out = static_cast<int32_t>(v);
        return true;
    }
    bool bytes(size_t n, std::span<const uint8_t> &out);
    bool skip(size_t n);
    // A sub-reader over the next n bytes, with the same byte order; this reader moves past them.
    bool sub(size_t n, Reader &out);

private:
    std::span<const uint8_t> s_;
    size_t pos_ = 0;
    bool big_;
};

// Appends numbers and counted fields to a SecureBytes buffer.
class Writer {
public:
    explicit Writer(bool big_endian = true) : big_(big_endian) {}

    void u8(uint8_t v) { buf_.append(&v, 1); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void bytes(std::span<const uint8_t> s) { buf_.append(s); }
    void bytes(std::string_view s) { buf_.append(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

    SecureBytes &buffer() { return buf_; }
    size_t size() const { return buf_.size(); }
    // Overwrites four bytes at an earlier offset (for a length written before its contents).
    void patch_u32(size_t at, uint32_t v);

private:
    SecureBytes buf_;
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
