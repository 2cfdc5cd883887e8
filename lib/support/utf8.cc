// UTF-8 well-formedness (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
#include <cstdint>

#include "riv5int/support.h"

// Checks a byte string in one forward pass: each lead byte fixes how many continuation bytes must
// follow, and the decoded value is then tested for range. Empty input gives 1.
extern "C" int riv5int_utf8_valid(const char *s, size_t len)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < len) {
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t n;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return 0;
        }
        // Since i < len, the subtraction cannot wrap; the test keeps p[i + k] inside the buffer.
        if (len - i - 1 < n)
            return 0;
        for (size_t k = 1; k <= n; k++) {
            unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80)
                return 0;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // E0 80 80 passes the bit tests but decodes to 0, below 0x800, so it is refused here.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        i += n + 1;
    }
    return 1;
}
