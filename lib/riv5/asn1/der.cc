// Bounded element reader and DER writer.
#include "der.h"

#include <algorithm>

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

void Writer::write_to(uint8_t *out) const {
    // The places where buf_'s one length octet is not the encoding's: the long elements (their
    // full length octets) and the elements left open (none), by position. There are few.
    struct Patch {
        size_t at;
        size_t len;
        bool open;
    };
    SmallBuf<Patch, 64> patches;
    for (size_t i = 0; i < long_.size(); i++)
        patches.push_back(Patch{long_[i].at, long_[i].len, false});
    for (size_t i = 0; i < open_.size(); i++)
        patches.push_back(Patch{open_[i].at, 0, true});
    std::sort(patches.data(), patches.data() + patches.size(),
              [](const Patch &a, const Patch &b) { return a.at < b.at; });
    // `out` may be null for an empty encoding: nothing is copied then.
    auto copy = [&out, this](size_t from, size_t to) {
        if (to > from) {
            std::memcpy(out, buf_.data() + from, to - from);
            out += to - from;
        }
    };
    size_t pos = 0;
    for (size_t i = 0; i < patches.size(); i++) {
        const Patch &p = patches[i];
        copy(pos, p.at);
        if (!p.open)
            out += length_octets(p.len, out);
        pos = p.at + 1;
    }
    copy(pos, buf_.size());
}

}  // namespace riv5::asn1
