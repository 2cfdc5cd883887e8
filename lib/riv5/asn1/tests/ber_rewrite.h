// A test helper: a DER encoding rewritten in BER, for the decoders and readers that accept BER.
#ifndef RIV5_ASN1_TESTS_BER_REWRITE_H
#define RIV5_ASN1_TESTS_BER_REWRITE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace riv5test {

// The same value as `der` in BER. Form indefinite: every constructed element with the
// indefinite length, every primitive one with three length octets; form long: every element
// with three length octets (the most the KDC's raw field finder reads).
enum class BerForm { indefinite, long_lengths };

inline std::vector<uint8_t> to_ber(const std::vector<uint8_t> &der, BerForm form) {
    std::vector<uint8_t> out;
    auto three = [&out](size_t n) {
        out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n)});
    };
    size_t pos = 0;
    while (pos + 2 <= der.size()) {
        uint8_t id = der[pos];
        size_t n = der[pos + 1];
        pos += 2;
        if (n & 0x80) {
            size_t count = n & 0x7F;
            n = 0;
            for (size_t i = 0; i < count && pos < der.size(); i++)
                n = (n << 8) | der[pos++];
        }
        n = std::min(n, der.size() - pos);
        std::vector<uint8_t> body(der.begin() + static_cast<ptrdiff_t>(pos),
                                  der.begin() + static_cast<ptrdiff_t>(pos + n));
        pos += n;
        if (id & 0x20)
            body = to_ber(body, form);
        out.push_back(id);
        if ((id & 0x20) && form == BerForm::indefinite) {
            out.push_back(0x80);
            out.insert(out.end(), body.begin(), body.end());
            out.insert(out.end(), {0, 0});
        } else {
            three(body.size());
            out.insert(out.end(), body.begin(), body.end());
        }
    }
    return out;
}

}  // namespace riv5test

#endif
