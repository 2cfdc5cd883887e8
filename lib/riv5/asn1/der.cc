// Bounded element reader and DER writer.
#include "der.h"

#include <algorithm>

#include <riv5/rvas_err.h>

namespace riv5::asn1 {

namespace {

// Reads the length octets at the start of `r` for an element whose identifier is already in
// `e`: the definite length in `len`, or `indef` set.
riv5_error_code read_length(riv5int::ByteReader &r, Mode mode, const Element &e, size_t &len,
                            bool &indef) {
    uint8_t l0 = 0;
    if (!r.u8(l0))
        return ASN1_OVERRUN;
    indef = false;
    len = 0;
    if (l0 < 0x80) {
        len = l0;
        return 0;
    }
    if (l0 == 0x80) {
        if (!e.constructed)
            return ASN1_BAD_FORMAT;
        if (mode == Mode::der)
            return ASN1_BAD_LENGTH;
        indef = true;
        return 0;
    }
    size_t n = l0 & 0x7F;
    if (n > 4)
        return ASN1_BAD_LENGTH;
    Bytes octets;
    if (!r.bytes(n, octets))
        return ASN1_OVERRUN;
    for (uint8_t b : octets)
        len = (len << 8) | b;
    // DER: the long form only for lengths of 128 and more, in as few octets as they need (no
    // leading zero octet).
    if (mode == Mode::der && (len < 0x80 || (len >> (8 * (n - 1))) == 0))
        return ASN1_BAD_LENGTH;
    return 0;
}

}  // namespace

riv5_error_code read_element_general(Bytes data, Level level, Element &e) {
    if (level.too_deep())
        return ASN1_TOO_DEEP;
    Mode mode = level.mode();
    riv5int::ByteReader r(data);
    uint8_t id = 0;
    if (!r.u8(id))
        return ASN1_OVERRUN;
    if ((id & 0x1F) == 0x1F)
        return ASN1_BAD_ID;  // high tag numbers are not used by any Kerberos type
    e.cls = id & 0xC0;
    e.constructed = (id & kConstructed) != 0;
    e.number = id & 0x1F;
    e.level = level;
    size_t len = 0;
    bool indef = false;
    RIV5_TRY(read_length(r, mode, e, len, indef));
    if (!indef) {
        if (!r.bytes(len, e.contents))
            return ASN1_OVERRUN;
    } else {
        // Indefinite length: walk the children until the end-of-contents octets.
        riv5int::ByteReader body = r;
        for (;;) {
            riv5int::ByteReader eoc = body;
            uint8_t a = 0, b = 0;
            if (!eoc.u8(a) || !eoc.u8(b))
                return ASN1_MISSING_EOC;
            if (a == 0 && b == 0)
                break;
            Element child;
            riv5_error_code ret = read_element(body, level.inner(), child);
            if (ret == ASN1_OVERRUN)
                return ASN1_MISSING_EOC;
            if (ret)
                return ret;
        }
        r.bytes(body.offset() - r.offset(), e.contents);
        r.skip(2);
    }
    e.whole = data.first(r.offset());  // all that r has read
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
