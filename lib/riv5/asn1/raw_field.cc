// The raw-field finder: the exact bytes of one field of a received SEQUENCE, found with the
// same bounded reader the decoders use, in its BER mode: the KDC checksums request bodies as
// the client sent them, indefinite and non-minimal lengths included.
#include <riv5int/asn1.h>

#include "prim.h"

using namespace riv5::asn1;

namespace {

// The finder reads at most three length octets (lengths below 16 MiB), even where the general
// reader would take four: an element whose header is its identifier, the long-form octet and
// four length octets is refused.
riv5_error_code check_length_octets(const Element &e) {
    return e.whole.size() - e.contents.size() > 5 ? ASN1_BAD_LENGTH : 0;
}

}  // namespace

extern "C" riv5_error_code riv5int_asn1_find_field(const riv5_data *der, int level, int tag,
                                                   riv5_data *field) {
    if (!der || !field || level != 1 || tag < 0 || tag > 30)
        return EINVAL;
    field->length = 0;
    field->data = nullptr;
    Element top;
    RIV5_TRY(read_top(der, top, Mode::ber));
    RIV5_TRY(check_length_octets(top));
    Element seq = top;
    if (top.cls == kApplication) {
        if (!top.constructed)
            return ASN1_BAD_FORMAT;
        Reader in = contents_of(top);
        RIV5_TRY(in.next(seq));
        RIV5_TRY(check_length_octets(seq));
        if (!in.empty())
            return ASN1_BAD_LENGTH;
    }
    if (seq.cls != kUniversal || seq.number != kTagSequence)
        return ASN1_BAD_ID;
    if (!seq.constructed)
        return ASN1_BAD_FORMAT;
    Reader fields = contents_of(seq);
    int last = -1;
    while (!fields.empty()) {
        Element e;
        RIV5_TRY(fields.next(e));
        RIV5_TRY(check_length_octets(e));
        if (e.cls != kContext)
            return ASN1_BAD_ID;
        if (static_cast<int>(e.number) <= last)
            return ASN1_MISPLACED_FIELD;
        last = e.number;
        if (e.number != tag)
            continue;  // keep walking: a lower tag further on is still a misplaced field
        if (!e.constructed)
            return ASN1_BAD_FORMAT;
        // A view into the caller's buffer: the contents of the tag, without the end-of-contents
        // octets of an indefinite length.
        field->magic = kMagicData;
        field->data = const_cast<char *>(reinterpret_cast<const char *>(e.contents.data()));
        field->length = static_cast<unsigned int>(e.contents.size());
        return 0;
    }
    return ASN1_BAD_ID;
}
