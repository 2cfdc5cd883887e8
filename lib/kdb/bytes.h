// Bounded readers and writers of little-endian records. A Reader never reads past what
// remains; every read reports failure instead.
#ifndef KDB_BYTES_H
#define KDB_BYTES_H

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kdb {

// Parses and builds byte records through a cursor over borrowed memory and a growing output
// buffer. Each successful read takes bytes from the front and shrinks the remainder, while a
// failed one changes neither the cursor nor the output variable. Spans returned by bytes and rest
// point into the input, so they must not outlive it. Writer appends in call order, which has to
// match the order of the reads.
class Reader {
public:
    Reader() = default;
    // A null pointer gives an empty reader whatever n says.
    Reader(const void *p, size_t n) : p_(static_cast<const uint8_t *>(p)), n_(p ? n : 0) {}
    explicit Reader(std::span<const uint8_t> s) : p_(s.data()), n_(s.size()) {}

    size_t remaining() const { return n_; }
    bool empty() const { return n_ == 0; }

    bool u8(uint8_t &v)
    {
        if (n_ < 1)
            return false;
        v = p_[0];
        skip(1);
        return true;
    }
    bool le16(uint16_t &v)
    {
        if (n_ < 2)
            return false;
        // Bytes 34 12 read as 0x1234.
        v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
        skip(2);
        return true;
    }
    bool be16(uint16_t &v)
    {
        if (n_ < 2)
            return false;
        v = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
        skip(2);
        return true;
    }
    bool le32(uint32_t &v)
    {
        if (n_ < 4)
            return false;
        // Each byte is widened before shifting, because a top byte of 0x80 or more would not fit a
        // signed int when shifted by 24.
        v = static_cast<uint32_t>(p_[0]) | (static_cast<uint32_t>(p_[1]) << 8) |
            (static_cast<uint32_t>(p_[2]) << 16) | (static_cast<uint32_t>(p_[3]) << 24);
        skip(4);
        return true;
    }
    bool bytes(size_t len, std::span<const uint8_t> &out)
    {
        if (n_ < len)
            return false;
        out = std::span<const uint8_t>(p_, len);
        skip(len);
        return true;
    }
    // Rest of the input.
    std::span<const uint8_t> rest() const { return std::span<const uint8_t>(p_, n_); }

private:
    // Does no checking itself; callers must have compared k with n_ first.
    void skip(size_t k)
    {
        p_ += k;
        n_ -= k;
    }
    const uint8_t *p_ = nullptr;
    size_t n_ = 0;
};

class Writer {
public:
    void u8(uint8_t v) { buf_.push_back(v); }
    void le16(uint16_t v)
    {
        buf_.push_back(static_cast<uint8_t>(v));
        buf_.push_back(static_cast<uint8_t>(v >> 8));
    }
    void le32(uint32_t v)
    {
        // Lowest byte first: 0x01020304 is written as 04 03 02 01.
        for (int i = 0; i < 4; i++)
            buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void bytes(const void *p, size_t n)
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        // Allows a null p when n is 0.
        if (n > 0)
            buf_.insert(buf_.end(), b, b + n);
    }
    // Exposes the live buffer, so bytes already written can be changed in place.
    std::vector<uint8_t> &data() { return buf_; }
    const std::vector<uint8_t> &data() const { return buf_; }
    size_t size() const { return buf_.size(); }

private:
    std::vector<uint8_t> buf_;
};

}  // namespace kdb

#endif
