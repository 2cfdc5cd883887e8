// Bounded byte cursors and wiping buffers.
#include "store_bytes.hpp"

#include <strings.h>

namespace riv5store {

// Moves numbers and byte runs into and out of buffers in either byte order, and zeroes memory that
// held them. Reader calls compare the length they need with remaining() first, so a failed call
// leaves the position where it was. Writer's u16() and u32() lay out their bytes in a small array
// and pass it to SecureBytes::append(), which handles growth.
void wipe(void *p, size_t n) noexcept {
    if (p != nullptr && n != 0)
        explicit_bzero(p, n);
}

void SecureBytes::append(const uint8_t *p, size_t n) {
    if (n == 0)
        return;
    // With 10 bytes held, capacity 12 and 4 to add, 28 are reserved, so the insert below never
    // reallocates and frees unwiped storage. p must not point into this buffer, which may be gone
    // before p is read.
    if (v_.size() + n > v_.capacity()) {
        // Move into a larger buffer ourselves so the old storage can be wiped.
        std::vector<uint8_t> bigger;
        bigger.reserve((v_.size() + n) * 2);
        bigger.insert(bigger.end(), v_.begin(), v_.end());
        wipe_clear();
        v_ = std::move(bigger);
    }
    v_.insert(v_.end(), p, p + n);
}

void SecureBytes::resize(size_t n) {
    if (n <= v_.size()) {
        // Shrinking a vector leaves the cut bytes in its spare capacity, where wipe_clear() would
        // not reach them.
        if (n < v_.size())
            wipe(v_.data() + n, v_.size() - n);
        v_.resize(n);
        return;
    }
    // Growing goes through append() so that outgrown storage is wiped here too.
    std::vector<uint8_t> zeros(n - v_.size());
    append(zeros.data(), zeros.size());
}

bool Reader::u8(uint8_t &out) {
    if (remaining() < 1)
        return false;
    out = s_[pos_++];
    return true;
}

bool Reader::u16(uint16_t &out) {
    if (remaining() < 2)
        return false;
    uint8_t a = s_[pos_], b = s_[pos_ + 1];
    pos_ += 2;
    bool big = big_;
    out = big ? static_cast<uint16_t>((a << 8) | b) : static_cast<uint16_t>((b << 8) | a);
    return true;
}

bool Reader::u32(uint32_t &out) {
    if (remaining() < 4)
        return false;
    // Held as uint32_t because a byte of 0x80 or more shifted left by 24 would not fit a signed
    // int.
    uint32_t a = s_[pos_], b = s_[pos_ + 1], c = s_[pos_ + 2], d = s_[pos_ + 3];
    pos_ += 4;
    out = big_ ? (a << 24) | (b << 16) | (c << 8) | d : (d << 24) | (c << 16) | (b << 8) | a;
    return true;
}

bool Reader::bytes(size_t n, std::span<const uint8_t> &out) {
    if (remaining() < n)
        return false;
    // A view, not a copy: it lasts only as long as the bytes under the reader.
    out = s_.subspan(pos_, n);
    pos_ += n;
    return true;
}

bool Reader::skip(size_t n) {
    if (remaining() < n)
        return false;
    pos_ += n;
    return true;
}

bool Reader::sub(size_t n, Reader &out) {
    std::span<const uint8_t> s;
    if (!bytes(n, s))
        return false;
    out = Reader(s, big_);
    return true;
}

void Writer::u16(uint16_t v) {
    uint8_t b[2];
    if (big_) {
        b[0] = static_cast<uint8_t>(v >> 8);
        b[1] = static_cast<uint8_t>(v);
    } else {
        b[0] = static_cast<uint8_t>(v);
        b[1] = static_cast<uint8_t>(v >> 8);
    }
    buf_.append(b, 2);
}

void Writer::u32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        // For 0x01020304 the shifts 24, 16, 8, 0 give 01 02 03 04; the little-endian shifts 0, 8,
        // 16, 24 give 04 03 02 01.
        int shift = big_ ? 24 - 8 * i : 8 * i;
        b[i] = static_cast<uint8_t>(v >> shift);
    }
    buf_.append(b, 4);
}

// Indexing is unchecked, so the four bytes must already be written: at + 4 may not exceed size().
void Writer::patch_u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        int shift = big_ ? 24 - 8 * i : 8 * i;
        buf_[at + i] = static_cast<uint8_t>(v >> shift);
    }
}

}  // namespace riv5store
