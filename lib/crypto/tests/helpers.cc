/*
 * Converts between hex text and raw bytes for the tests, high nibble first. hex() emits lowercase
 * digits, so expected strings compared with its result must be lowercase.
 */
#include "helpers.h"

#include <stdexcept>

std::vector<unsigned char> unhex(const std::string &h) {
    std::vector<unsigned char> out;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    int hi = -1;
    for (char c : h) {
        int v = nib(c);
        if (v < 0)
            continue; // blanks between groups
        // hi is the pending high nibble, or -1: "be" stores 11, then pushes 11 << 4 | 14 = 190.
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
