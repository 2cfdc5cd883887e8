/*
 * riv5int/bytes.h: the one bounded byte cursor pair of the libraries, header-only C++.
 *
 * ByteReader is a view over untrusted bytes: every read checks what remains and reports failure
 * instead of reading past the end; sub() hands out a reader over the next n bytes and moves
 * past them, so a counted field is read inside its own bounds. ByteBuilder appends to a buffer
 * whose storage is wiped whenever it is grown or released; its first failure (a patch outside
 * what was written, a size beyond its limit) is latched, so a caller writes everything and
 * checks ok() once at the end. The file codecs (caches, keytabs, replay caches) and the
 * database's record codecs read and write through these, and the DER element reader of the
 * message codec reads through ByteReader (its length-reserving writer keeps its own buffer).
 */
#ifndef RIV5INT_BYTES_H
#define RIV5INT_BYTES_H

#ifdef __cplusplus

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace riv5int {

// A byte vector that wipes its storage when it is grown, shrunk, cleared or destroyed.
class WipedBytes {
public:
    WipedBytes() = default;
    explicit WipedBytes(size_t n) : v_(n) {}
    WipedBytes(const uint8_t *p, size_t n) : v_(p, p + n) {}
    explicit WipedBytes(std::span<const uint8_t> s) : v_(s.begin(), s.end()) {}
    WipedBytes(const WipedBytes &o) : v_(o.v_) {}
    WipedBytes(WipedBytes &&o) noexcept : v_(std::move(o.v_)) {}
    WipedBytes &operator=(const WipedBytes &o) {
        if (this != &o) {
            wipe_clear();
            v_ = o.v_;
        }
        return *this;
    }
    WipedBytes &operator=(WipedBytes &&o) noexcept {
        if (this != &o) {
            wipe_clear();
            v_ = std::move(o.v_);
        }
        return *this;
    }
    ~WipedBytes() { wipe_clear(); }

    void wipe_clear() noexcept {
        if (!v_.empty())
            explicit_bzero(v_.data(), v_.size());
        v_.clear();
    }
    // Grows the buffer; the old storage is wiped before it is released.
    void append(const uint8_t *p, size_t n) {
        if (n == 0)
            return;
        if (v_.size() + n > v_.capacity()) {
            std::vector<uint8_t> bigger;
            bigger.reserve((v_.size() + n) * 2);
            bigger.insert(bigger.end(), v_.begin(), v_.end());
            wipe_clear();
            v_ = std::move(bigger);
        }
        v_.insert(v_.end(), p, p + n);
    }
    void append(std::span<const uint8_t> s) { append(s.data(), s.size()); }
    void resize(size_t n) {
        if (n <= v_.size()) {
            if (n < v_.size())
                explicit_bzero(v_.data() + n, v_.size() - n);
            v_.resize(n);
            return;
        }
        std::vector<uint8_t> zeros(n - v_.size());
        append(zeros.data(), zeros.size());
    }
    // Hands the storage over; the caller takes on wiping it.
    std::vector<uint8_t> release() noexcept { return std::move(v_); }

    uint8_t *data() { return v_.data(); }
    const uint8_t *data() const { return v_.data(); }
    size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    uint8_t &operator[](size_t i) { return v_[i]; }
    uint8_t operator[](size_t i) const { return v_[i]; }
    std::span<const uint8_t> span() const { return {v_.data(), v_.size()}; }
    bool operator==(const WipedBytes &o) const { return v_ == o.v_; }

private:
    std::vector<uint8_t> v_;
};

// The reads marked always_inline are a check and a pointer move each; the DER element reader
// is made of them and must stay inline even in the large decoding functions, where the
// compiler would otherwise stop inlining. A failed check is the rare case.
class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> s) : base_(s.data()), p_(s.data()), n_(s.size()) {}
    ByteReader(const void *p, size_t n)
        : base_(static_cast<const uint8_t *>(p)), p_(base_), n_(p != nullptr ? n : 0) {}

    size_t remaining() const { return n_; }
    bool empty() const { return n_ == 0; }
    size_t offset() const { return static_cast<size_t>(p_ - base_); }
    // What is still unread.
    std::span<const uint8_t> rest() const { return {p_, n_}; }

    [[gnu::always_inline]] bool u8(uint8_t &v) {
        if (n_ < 1) [[unlikely]]
            return false;
        v = p_[0];
        skip_unchecked(1);
        return true;
    }
    // The next byte without moving past it.
    bool peek_u8(uint8_t &v) const {
        if (n_ < 1)
            return false;
        v = p_[0];
        return true;
    }
    // The next two bytes without moving past them.
    [[gnu::always_inline]] bool peek_u8_pair(uint8_t &a, uint8_t &b) const {
        if (n_ < 2) [[unlikely]]
            return false;
        a = p_[0];
        b = p_[1];
        return true;
    }
    bool be16(uint16_t &v) {
        if (n_ < 2)
            return false;
        v = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
        skip_unchecked(2);
        return true;
    }
    bool le16(uint16_t &v) {
        if (n_ < 2)
            return false;
        v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
        skip_unchecked(2);
        return true;
    }
    bool be32(uint32_t &v) {
        if (n_ < 4)
            return false;
        v = static_cast<uint32_t>(p_[0]) << 24 | static_cast<uint32_t>(p_[1]) << 16 |
            static_cast<uint32_t>(p_[2]) << 8 | p_[3];
        skip_unchecked(4);
        return true;
    }
    bool le32(uint32_t &v) {
        if (n_ < 4)
            return false;
        v = static_cast<uint32_t>(p_[0]) | static_cast<uint32_t>(p_[1]) << 8 |
            static_cast<uint32_t>(p_[2]) << 16 | static_cast<uint32_t>(p_[3]) << 24;
        skip_unchecked(4);
        return true;
    }
    bool be64(uint64_t &v) {
        uint32_t hi, lo;
        if (n_ < 8 || !be32(hi) || !be32(lo))
            return false;
        v = static_cast<uint64_t>(hi) << 32 | lo;
        return true;
    }
    // The next n bytes, moving past them.
    [[gnu::always_inline]] bool bytes(size_t n, std::span<const uint8_t> &out) {
        if (n_ < n) [[unlikely]]
            return false;
        out = std::span<const uint8_t>(p_, n);
        skip_unchecked(n);
        return true;
    }
    [[gnu::always_inline]] bool skip(size_t n) {
        if (n_ < n) [[unlikely]]
            return false;
        skip_unchecked(n);
        return true;
    }
    // A reader over the next n bytes; this reader moves past them.
    bool sub(size_t n, ByteReader &out) {
        std::span<const uint8_t> s;
        if (!bytes(n, s))
            return false;
        out = ByteReader(s);
        return true;
    }

private:
    // Only after a check that n bytes remain.
    void skip_unchecked(size_t n) {
        p_ += n;
        n_ -= n;
    }
    const uint8_t *base_ = nullptr;
    const uint8_t *p_ = nullptr;
    size_t n_ = 0;
};

class ByteBuilder {
public:
    ByteBuilder() = default;
    // A builder that fails once its contents would exceed limit bytes.
    explicit ByteBuilder(size_t limit) : limit_(limit) {}

    // False once any call failed; nothing is appended after the first failure.
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    size_t size() const { return buf_.size(); }

    void u8(uint8_t v) { put(&v, 1); }
    void be16(uint16_t v) {
        uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        put(b, 2);
    }
    void le16(uint16_t v) {
        uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        put(b, 2);
    }
    void be32(uint32_t v) {
        uint8_t b[4];
        store_be32(b, v);
        put(b, 4);
    }
    void le32(uint32_t v) {
        uint8_t b[4];
        store_le32(b, v);
        put(b, 4);
    }
    void be64(uint64_t v) {
        be32(static_cast<uint32_t>(v >> 32));
        be32(static_cast<uint32_t>(v));
    }
    void bytes(std::span<const uint8_t> s) { put(s.data(), s.size()); }
    void bytes(const void *p, size_t n) { put(static_cast<const uint8_t *>(p), n); }
    void bytes(std::string_view s) { put(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

    // Overwrite four bytes written earlier (a length written before its contents).
    void patch_be32(size_t at, uint32_t v) {
        if (at > buf_.size() || buf_.size() - at < 4)
            ok_ = false;
        else
            store_be32(buf_.data() + at, v);
    }
    void patch_le32(size_t at, uint32_t v) {
        if (at > buf_.size() || buf_.size() - at < 4)
            ok_ = false;
        else
            store_le32(buf_.data() + at, v);
    }

    WipedBytes &buffer() { return buf_; }
    const WipedBytes &buffer() const { return buf_; }
    std::span<const uint8_t> span() const { return buf_.span(); }
    // Hands the contents over; the caller takes on wiping them.
    std::vector<uint8_t> release() noexcept { return buf_.release(); }

private:
    static void store_be32(uint8_t *b, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    static void store_le32(uint8_t *b, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void put(const uint8_t *p, size_t n) {
        if (!ok_)
            return;
        if (n > limit_ - buf_.size()) {
            ok_ = false;
            return;
        }
        buf_.append(p, n);
    }

    WipedBytes buf_;
    size_t limit_ = SIZE_MAX / 2;
    bool ok_ = true;
};

}  // namespace riv5int

#endif /* __cplusplus */

#endif /* RIV5INT_BYTES_H */
