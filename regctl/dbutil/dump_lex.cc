// Lexical readers of dump files.
#include "dump_lex.h"

#include <ctype.h>

#include <riv5int/hex.h>

namespace {

// Numbers beyond this are no longer counted (they fit no field anyway).
constexpr int64_t kNumberCap = int64_t(1) << 40;

}  // namespace

bool DumpIn::skip_space()
{
    int c;
    while ((c = get()) != EOF && isspace(c))
        ;
    if (c == EOF)
        return false;
    unget(c);
    return true;
}

DumpIn::Scan DumpIn::number(int64_t &v)
{
    if (!skip_space())
        return kEnd;
    int c = get();
    bool neg = false;
    if (c == '-' || c == '+') {
        neg = c == '-';
        c = get();
    }
    if (c == EOF || !isdigit(c)) {
        unget(c);
        return kNoMatch;
    }
    int64_t n = 0;
    while (c != EOF && isdigit(c)) {
        if (n < kNumberCap)
            n = n * 10 + (c - '0');
        c = get();
    }
    unget(c);
    v = neg ? -n : n;
    return kGot;
}

DumpIn::Scan DumpIn::int32(int32_t &v)
{
    int64_t n = 0;
    Scan s = number(n);
    if (s != kGot)
        return s;
    if (n < INT32_MIN || n > int64_t(UINT32_MAX))
        return kNoMatch;
    v = static_cast<int32_t>(static_cast<uint32_t>(n));
    return kGot;
}

DumpIn::Scan DumpIn::hex_byte(uint8_t &b)
{
    if (!skip_space())
        return kEnd;
    int c = get();
    int hi = riv5int::hex_digit(c);
    if (hi < 0) {
        unget(c);
        return kNoMatch;
    }
    c = get();
    int lo = riv5int::hex_digit(c);
    if (lo < 0) {
        unget(c);
        b = static_cast<uint8_t>(hi);
        return kGot;
    }
    b = static_cast<uint8_t>(hi * 16 + lo);
    return kGot;
}

bool DumpIn::hex_bytes(size_t n, std::vector<uint8_t> &out)
{
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        uint8_t b = 0;
        if (hex_byte(b) != kGot)
            return false;
        out.push_back(b);
    }
    return true;
}

DumpIn::Scan DumpIn::word(std::string &w, size_t max)
{
    w.clear();
    if (!skip_space())
        return kEnd;
    int c;
    while (w.size() < max && (c = get()) != EOF) {
        if (isspace(c)) {
            unget(c);
            break;
        }
        w.push_back(static_cast<char>(c));
    }
    return w.empty() ? kNoMatch : kGot;
}

bool DumpIn::exact(size_t n, std::string &out)
{
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        int c = get();
        if (c == EOF)
            return false;
        out.push_back(static_cast<char>(c));
    }
    return true;
}

bool DumpIn::line(std::string &out, size_t max)
{
    out.clear();
    int c;
    while (out.size() < max && (c = get()) != EOF) {
        out.push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    return !out.empty();
}
