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

// Reads one element at the start of `in` whose contents sit at nesting depth `depth`.
riv5_error_code read_element(Bytes in, int depth, Element &e) {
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

}  // namespace

riv5_error_code Reader::peek(Element &out) const {
    out = Element();
    return read_element(data_, depth_ + 1, out);
}

riv5_error_code Reader::next(Element &out) {
    riv5_error_code ret = peek(out);
    if (ret)
        return ret;
    data_ = data_.subspan(out.whole.size());
    return 0;
}

void Writer::begin(uint8_t identifier) {
    buf_.push_back(identifier);
    open_.push_back(buf_.size());
}

namespace {
size_t length_octets(size_t len, uint8_t out[5]) {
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
}  // namespace

void Writer::end() {
    size_t start = open_.back();
    open_.pop_back();
    uint8_t lb[9];
    size_t n = length_octets(buf_.size() - start, lb);
    buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(start), lb, lb + n);
}

void Writer::primitive(uint8_t identifier, Bytes contents) {
    uint8_t lb[9];
    size_t n = length_octets(contents.size(), lb);
    buf_.push_back(identifier);
    buf_.insert(buf_.end(), lb, lb + n);
    buf_.insert(buf_.end(), contents.begin(), contents.end());
}

void Writer::raw(Bytes bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }

}  // namespace riv5::asn1
