// Bounded element reader and DER writer.
#include "der.h"

#include <riv5/rvas_err.h>

namespace riv5::asn1 {

namespace {

// Reads identifier and length of the element at the start of `in`. On success `hdr` is the
// number of header octets and `len` the definite length (or `indef` is set).
riv5_error_code read_header(Bytes in, Element &e, size_t &hdr, size_t &len, bool &indef) {
    if (in.empty())
        return ASN1_OVERRUN;
    uint8_t id = in[0];
    if ((id & 0x1F) == 0x1F)
        return ASN1_BAD_ID;  // high tag numbers are not used by any Kerberos type
    e.cls = id & 0xC0;
    e.constructed = (id & kConstructed) != 0;
    e.number = id & 0x1F;
    if (in.size() < 2)
        return ASN1_OVERRUN;
    uint8_t l0 = in[1];
    indef = false;
    if (l0 < 0x80) {
        hdr = 2;
        len = l0;
        return 0;
    }
    if (l0 == 0x80) {
        if (!e.constructed)
            return ASN1_BAD_FORMAT;
        hdr = 2;
        len = 0;
        indef = true;
        return 0;
    }
    size_t n = l0 & 0x7F;
    if (n > 4)
        return ASN1_BAD_LENGTH;
    if (in.size() < 2 + n)
        return ASN1_OVERRUN;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = (v << 8) | in[2 + i];
    hdr = 2 + n;
    len = static_cast<size_t>(v);
    return 0;
}

}  // namespace

riv5_error_code read_element_general(Bytes in, int depth, Element &e) {
    if (depth > kMaxDepth)
        return ASN1_TOO_DEEP;
    size_t hdr = 0, len = 0;
    bool indef = false;
    riv5_error_code ret = read_header(in, e, hdr, len, indef);
    if (ret)
        return ret;
    e.indefinite = indef;
    e.depth = depth;
    Bytes after = in.subspan(hdr);
    if (!indef) {
        if (len > after.size())
            return ASN1_OVERRUN;
        e.contents = after.first(len);
        e.whole = in.first(hdr + len);
        return 0;
    }
    // Indefinite length: walk the children until the end-of-contents octets.
    size_t pos = 0;
    for (;;) {
        if (after.size() - pos < 2)
            return ASN1_MISSING_EOC;
        if (after[pos] == 0 && after[pos + 1] == 0)
            break;
        Element child;
        ret = read_element(after.subspan(pos), depth + 1, child);
        if (ret == ASN1_OVERRUN)
            return ASN1_MISSING_EOC;
        if (ret)
            return ret;
        pos += child.whole.size();
    }
    e.contents = after.first(pos);
    e.whole = in.first(hdr + pos + 2);
    return 0;
}

namespace {

// The DER length octets of `len` into `out` (up to 9 octets); returns their count.
size_t length_octets(size_t len, uint8_t *out) {
    if (len < 0x80) {
        out[0] = static_cast<uint8_t>(len);
        return 1;
    }
    size_t n = 0;
    for (size_t v = len; v; v >>= 8)
        n++;
    out[0] = static_cast<uint8_t>(0x80 | n);
    for (size_t i = 0; i < n; i++)
        out[1 + i] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
    return 1 + n;
}

size_t length_octet_count(size_t len) {
    size_t n = 1;
    if (len >= 0x80)
        for (size_t v = len; v; v >>= 8)
            n++;
    return n;
}

}  // namespace

void Writer::begin(uint8_t identifier) {
    buf_.push_back(identifier);
    if (slots_.size() >= UINT32_MAX)
        throw std::bad_alloc();
    open_.push_back(static_cast<uint32_t>(slots_.size()));
    slots_.push_back(Slot{buf_.size(), length_octets_, 0, false});
}

void Writer::end() {
    if (open_.empty())
        return;
    Slot &s = slots_[open_.back()];
    open_.pop_back();
    // The contents: the bytes written since begin() and the length octets of the elements
    // closed inside it.
    s.len = (buf_.size() - s.at) + (length_octets_ - s.octets_before);
    s.closed = true;
    length_octets_ += length_octet_count(s.len);
}

void Writer::primitive(uint8_t identifier, Bytes contents) {
    uint8_t head[10];
    head[0] = identifier;
    size_t n = 1 + length_octets(contents.size(), head + 1);
    buf_.append(head, n);
    buf_.append(contents.data(), contents.size());
}

void Writer::raw(Bytes bytes) { buf_.append(bytes.data(), bytes.size()); }

void Writer::write_to(uint8_t *out) const {
    size_t pos = 0;
    for (size_t i = 0; i < slots_.size(); i++) {
        const Slot &s = slots_[i];
        std::memcpy(out, buf_.data() + pos, s.at - pos);
        out += s.at - pos;
        pos = s.at;
        if (s.closed)
            out += length_octets(s.len, out);
    }
    std::memcpy(out, buf_.data() + pos, buf_.size() - pos);
}

}  // namespace riv5::asn1
