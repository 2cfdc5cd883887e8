/*
 * Test vectors go between hex text and bytes here: unhex skips every non-digit and pairs the
 * remaining digits high one first, so "0a ff" gives 0x0a, 0xff, while "0a f" throws
 * std::invalid_argument.
 */
#include "helpers.h"

#include <stdexcept>

#include <riv5int/hex.h>

std::vector<unsigned char> unhex(const std::string &h) {
    std::vector<unsigned char> out;
    int hi = -1;
    for (char c : h) {
        int v = riv5int::hex_digit(static_cast<unsigned char>(c));
        if (v < 0)
            continue; // blanks between groups
        // hi holds the pending high digit, or -1 between bytes.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<unsigned char>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0)
        throw std::invalid_argument("odd hex string");
    return out;
}

std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
