// Primitive codecs: INTEGER ranges, strings, KerberosTime, KerberosFlags, BOOLEAN; the field
// walker; top-level framing.
#include <cerrno>
#include <cstdio>

#include "prim.h"

namespace riv5::asn1 {

// ---- Memory -------------------------------------------------------------------------------

void zap(void *p, size_t n) {
    // A plain memset just before free() may be dropped by the optimiser as a dead store;
    // explicit_bzero may not.
    if (p && n)
        explicit_bzero(p, n);
}

// Copies b into a malloc block that the caller owns, followed by a NUL that length does not count.
// Empty input therefore still gives a non-null pointer. An earlier out->data is overwritten, not
// freed.
riv5_error_code make_data(Bytes b, riv5_data *out) {
    char *p = static_cast<char *>(malloc(b.size() + 1));
    if (!p)
        return ENOMEM;
    // An empty Bytes may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty())
        memcpy(p, b.data(), b.size());
    p[b.size()] = '\0';
    out->magic = kMagicData;
    out->length = static_cast<unsigned int>(b.size());
    out->data = p;
    return 0;
}

// Works like make_data for records that keep length and pointer apart. On failure neither is
// written.
riv5_error_code make_octets(Bytes b, unsigned int *len, riv5_octet **out) {
    riv5_octet *p = static_cast<riv5_octet *>(malloc(b.size() + 1));
    if (!p)
        return ENOMEM;
    if (!b.empty())
        memcpy(p, b.data(), b.size());
    p[b.size()] = 0;
    *len = static_cast<unsigned int>(b.size());
    *out = p;
    return 0;
}

// ---- Framing ------------------------------------------------------------------------------

riv5_error_code Fields::opt(uint8_t tag, Element &inner, bool &present) {
    present = false;
    // The common case: the next element is [tag] itself, with a short length.
    Bytes body;
    if (static_cast<int>(tag) > last_ && r_.take_short(kContext | kConstructed | tag, body)) {
        last_ = tag;
        return read_single(body, r_.level().inner().inner(), inner, present);
    }
    return opt_general(tag, inner, present);
}

riv5_error_code Fields::read_single(Bytes body, Level level, Element &inner, bool &present) {
    riv5int::ByteReader in(body);
    if (in.empty())
        return ASN1_MISSING_FIELD;
    RIV5_TRY(read_element(in, level, inner));
    if (!in.empty())
        return ASN1_BAD_LENGTH;
    present = true;
    return 0;
}

riv5_error_code Fields::opt_general(uint8_t tag, Element &inner, bool &present) {
    if (r_.empty())
        return 0;
    Element e;
    RIV5_TRY(r_.peek(e));
    if (e.cls != kContext)
        return ASN1_BAD_ID;
    if (static_cast<int>(e.number) <= last_)
        return ASN1_MISPLACED_FIELD;
    if (e.number > tag)
        return 0;
    if (e.number < tag)
        return ASN1_MISPLACED_FIELD;  // an unknown tag between known fields
    r_.skip(e);
    if (!e.constructed)
        return ASN1_BAD_FORMAT;
    last_ = tag;
    return read_single(e.contents, e.level.inner(), inner, present);
}

riv5_error_code Fields::missing(uint8_t tag) const {
    // A required field that comes later than it should is misplaced rather than missing.
    for (Reader rest = r_; !rest.empty();) {
        Element e;
        if (rest.next(e))
            break;
        if (e.cls == kContext && e.number == tag)
            return ASN1_MISPLACED_FIELD;
    }
    return ASN1_MISSING_FIELD;
}

// Tolerates fields beyond the known ones, so later additions to a SEQUENCE do not break decoding,
// but they must be context-tagged and ascending: after a last known tag of 5, 6 then 8 passes and
// 8 then 6 does not.
riv5_error_code Fields::finish() {
    while (!r_.empty()) {
        Element e;
        RIV5_TRY(r_.next(e));
        if (e.cls != kContext)
            return ASN1_BAD_ID;
        if (static_cast<int>(e.number) <= last_)
            return ASN1_MISPLACED_FIELD;
        last_ = e.number;
    }
    return 0;
}

riv5_error_code open_seq(const Element &e, Reader &out) {
    if (e.cls != kUniversal || e.number != kTagSequence)
        return ASN1_TYPE_MISMATCH;
    if (!e.constructed)
        return ASN1_BAD_FORMAT;
    out = contents_of(e);
    return 0;
}

// The application tag must hold a single element, and that a SEQUENCE. On success out stands at
// the first field of the SEQUENCE.
riv5_error_code open_app_seq(const Element &e, uint8_t app, Reader &out) {
    if (e.cls != kApplication || e.number != app)
        return ASN1_BAD_ID;
    if (!e.constructed)
        return ASN1_BAD_FORMAT;
    Reader in = contents_of(e);
    Element seq;
    RIV5_TRY(in.next(seq));
    if (!in.empty())
        return ASN1_BAD_LENGTH;
    return open_seq(seq, out);
}

riv5_error_code read_first(const riv5_data *der, Element &e, Mode mode) {
    if (!der || (!der->data && der->length))
        return EINVAL;
    Reader r(bytes_of(*der), 0, mode);
    if (r.empty())
        return ASN1_OVERRUN;
    return r.next(e);
}

riv5_error_code read_top(const riv5_data *der, Element &e, Mode mode) {
    RIV5_TRY(read_first(der, e, mode));
    if (e.whole.size() != der->length)
        return ASN1_BAD_LENGTH;
    return 0;
}

// code stays null until the result is complete, so after an error the caller has nothing to free.
// The length leaves out the trailing NUL.
riv5_error_code finish_writer(Writer &w, riv5_data **code) {
    *code = nullptr;
    size_t size = w.size();
    if (size > 0xFFFFFFFFu)
        return ASN1_OVERFLOW;
    riv5_data *d = alloc_zeroed<riv5_data>();
    if (!d)
        return ENOMEM;
    char *p = static_cast<char *>(malloc(size + 1));
    if (!p) {
        free(d);
        return ENOMEM;
    }
    w.write_to(reinterpret_cast<uint8_t *>(p));
    p[size] = '\0';
    d->magic = kMagicData;
    d->length = static_cast<unsigned int>(size);
    d->data = p;
    *code = d;
    return 0;
}

// ---- Integers -----------------------------------------------------------------------------

namespace {

riv5_error_code expect_prim(const Element &e, uint8_t number) {
    if (e.cls != kUniversal || e.number != number)
        return ASN1_TYPE_MISMATCH;
    if (e.constructed)
        return ASN1_BAD_FORMAT;
    return 0;
}

// An INTEGER of any (possibly non-minimal) length whose value fits in 40 bits.
riv5_error_code dec_int64(const Element &e, int64_t *out) {
    // Octets are trimmed before they are counted: 00 00 05 shrinks to 05, but 00 80 keeps its
    // zero, without which it would read as -128. Five octets are allowed because 4294967295 needs
    // them, as 00 FF FF FF FF.
    RIV5_TRY(expect_prim(e, kTagInteger));
    Bytes b = e.contents;
    if (b.empty())
        return ASN1_BAD_FORMAT;
    // Drop redundant sign-extension octets.
    while (b.size() > 1 && ((b[0] == 0x00 && !(b[1] & 0x80)) || (b[0] == 0xFF && (b[1] & 0x80))))
        b = b.subspan(1);
    if (b.size() > 5)
        return ASN1_OVERFLOW;
    // Starting from all ones extends the sign of a negative value: the single octet FE gives -2.
    // The shift is done unsigned, as shifting a negative value left was undefined before C++20.
    int64_t v = (b[0] & 0x80) ? -1 : 0;
    for (uint8_t c : b)
        v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8) | c;
    *out = v;
    return 0;
}

}  // namespace

riv5_error_code dec_int32(const Element &e, riv5_int32 *out) {
    int64_t v = 0;
    RIV5_TRY(dec_int64(e, &v));
    if (v < INT32_MIN || v > INT32_MAX)
        return ASN1_OVERFLOW;
    *out = static_cast<riv5_int32>(v);
    return 0;
}

// Accepts the signed and the unsigned 32-bit range and keeps the low 32 bits: -1 becomes
// 4294967295, while 4294967296 is an overflow.
riv5_error_code dec_uint32(const Element &e, riv5_ui_4 *out) {
    int64_t v = 0;
    RIV5_TRY(dec_int64(e, &v));
    // Some peers send nonces and sequence numbers as negative 32-bit values.
    if (v < INT32_MIN || v > static_cast<int64_t>(UINT32_MAX))
        return ASN1_OVERFLOW;
    *out = static_cast<riv5_ui_4>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
    return 0;
}

// A full second is an error, not a carry: 999999 passes and 1000000 fails.
riv5_error_code dec_usec(const Element &e, riv5_int32 *out) {
    int64_t v = 0;
    RIV5_TRY(dec_int64(e, &v));
    if (v < 0 || v > 999999)
        return ASN1_BAD_FORMAT;
    *out = static_cast<riv5_int32>(v);
    return 0;
}

void enc_int(Writer &w, int64_t v) {
    // Big-endian two's complement in the fewest octets that hold v: n octets hold -2^(8n-1)
    // to 2^(8n-1) - 1.
    size_t n = 1;
    while (n < 8 && (v < -(int64_t{1} << (8 * n - 1)) || v >= (int64_t{1} << (8 * n - 1))))
        n++;
    uint8_t b[8];
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (n - 1 - i)));
    w.primitive(kTagInteger, Bytes(b, n));
}

// ---- BOOLEAN, strings ---------------------------------------------------------------------

riv5_error_code dec_bool(const Element &e, riv5_boolean *out) {
    RIV5_TRY(expect_prim(e, kTagBoolean));
    // Reading takes every nonzero octet as true, while enc_bool writes FF, the one form DER
    // allows.
    if (e.contents.size() != 1)
        return ASN1_BAD_LENGTH;
    *out = e.contents[0] != 0;
    return 0;
}

void enc_bool(Writer &w, bool v) {
    uint8_t b = v ? 0xFF : 0x00;
    w.primitive(kTagBoolean, Bytes(&b, 1));
}

riv5_error_code dec_octets(const Element &e, riv5_data *out) {
    RIV5_TRY(expect_prim(e, kTagOctetString));
    return make_data(e.contents, out);
}

riv5_error_code dec_octets(const Element &e, unsigned int *len, riv5_octet **out) {
    RIV5_TRY(expect_prim(e, kTagOctetString));
    return make_octets(e.contents, len, out);
}

riv5_error_code dec_gstring(const Element &e, riv5_data *out) {
    RIV5_TRY(expect_prim(e, kTagGeneralString));
    return make_data(e.contents, out);
}

void enc_octets(Writer &w, Bytes b) { w.primitive(kTagOctetString, b); }
void enc_gstring(Writer &w, Bytes b) { w.primitive(kTagGeneralString, b); }

// ---- KerberosTime -------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day comes last and needs no special case. 1970-01-01
    // becomes year 1969, era 4, yoe 369 and doy 306, hence doe 135080, and 4 * 146097 + 135080 -
    // 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
    z += 719468;
    // Subtracting 146096 first makes the division round down for negative days, so doe stays
    // within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
    static const unsigned dm[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && leap(y)) ? 29 : dm[m - 1];
}

// The caller must have checked that off + n lies within b. out is written only if all n octets are
// digits.
bool digits(Bytes b, size_t off, size_t n, unsigned &out) {
    unsigned v = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = b[off + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

riv5_error_code dec_time(const Element &e, riv5_timestamp *out) {
    RIV5_TRY(expect_prim(e, kTagGeneralizedTime));
    Bytes b = e.contents;
    // Fourteen digits and a Z are the shortest form. The check also covers the reads at fixed
    // offsets below, up to b[14].
    if (b.size() < 15)
        return ASN1_BAD_TIMEFORMAT;
    unsigned y, mo, d, h, mi, s;
    if (!digits(b, 0, 4, y) || !digits(b, 4, 2, mo) || !digits(b, 6, 2, d) ||
        !digits(b, 8, 2, h) || !digits(b, 10, 2, mi) || !digits(b, 12, 2, s))
        return ASN1_BAD_TIMEFORMAT;
    size_t pos = 14;
    // A fraction is accepted and then dropped, so .5 before the Z changes nothing; a point with no
    // digit after it fails.
    if (b[pos] == '.') {
        pos++;
        size_t start = pos;
        while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9')
            pos++;
        if (pos == start)
            return ASN1_BAD_TIMEFORMAT;
    }
    // The position is compared first: when the digits run to the very end, pos equals b.size() and
    // b[pos] must not be read.
    if (pos != b.size() - 1 || b[pos] != 'Z')
        return ASN1_BAD_TIMEFORMAT;
    // The month is tested ahead of days_in_month, which uses it as an index into a table of
    // twelve.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 59)
        return ASN1_BAD_TIMEFORMAT;
    int64_t t = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    // Valid dates outside the range are pinned, not refused: before 1970 gives 0, and beyond the
    // 32-bit limit gives INT32_MAX.
    if (t < 0)
        t = 0;
    if (t > INT32_MAX)
        t = INT32_MAX;
    *out = static_cast<riv5_timestamp>(t);
    return 0;
}

void enc_time(Writer &w, riv5_timestamp t) {
    int64_t v = t;
    // Rounds down where plain division would round towards zero: -1 gives day -1 and 86399
    // seconds. secs therefore stays within 0 to 86399.
    int64_t days = v >= 0 ? v / 86400 : -((-v + 86399) / 86400);
    int64_t secs = v - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    // A 32-bit time lies in the years 1901 to 2038: always four digits of year.
    uint8_t buf[15];
    // Fills n places from the right with leading zeros, so put(4, 7, 2) writes 07.
    auto put = [&buf](size_t at, unsigned v, size_t n) {
        for (size_t i = n; i-- > 0; v /= 10)
            buf[at + i] = static_cast<uint8_t>('0' + v % 10);
    };
    put(0, static_cast<unsigned>(y), 4);
    put(4, m, 2);
    put(6, d, 2);
    put(8, static_cast<unsigned>(secs / 3600), 2);
    put(10, static_cast<unsigned>((secs / 60) % 60), 2);
    put(12, static_cast<unsigned>(secs % 60), 2);
    buf[14] = 'Z';
    w.primitive(kTagGeneralizedTime, Bytes(buf, 15));
}

// ---- KerberosFlags ------------------------------------------------------------------------

riv5_error_code dec_flags(const Element &e, riv5_flags *out) {
    RIV5_TRY(expect_prim(e, kTagBitString));
    Bytes b = e.contents;
    // The first octet counts the unused bits of the last one, so it is at most 7, and 0 when no
    // octet follows.
    if (b.empty() || b[0] > 7 || (b.size() == 1 && b[0] != 0))
        return ASN1_BAD_FORMAT;
    // The first data octet is the most significant. Short strings are filled up with zeros and
    // octets past the fourth are ignored: a single octet 40 gives 0x40000000.
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) {
        v <<= 8;
        if (1 + i < b.size())
            v |= b[1 + i];
    }
    // Unused bits of the last octet, when it lies within the 32 bits kept, count as zero.
    if (b.size() - 1 <= 4 && b[0]) {
        // For the octets 03 FF, last is 0 and mask is F8, so the low three bits of the top octet
        // are cleared and 0xF8000000 remains.
        size_t last = b.size() - 2;
        uint32_t mask = (0xFFu << b[0]) & 0xFFu;
        v &= ~(static_cast<uint32_t>(0xFFu & ~mask) << (8 * (3 - last)));
    }
    *out = static_cast<riv5_flags>(v);
    return 0;
}

// Writes all 32 bits with an unused count of 0; trailing zero bits are not trimmed.
void enc_flags(Writer &w, riv5_flags f) {
    uint32_t v = static_cast<uint32_t>(f);
    uint8_t b[5] = {0, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    w.primitive(kTagBitString, Bytes(b, 5));
}

}  // namespace riv5::asn1
