/*
 * Shortens log text to fit, one function cutting a name in place and the other building a list of
 * encryption types inside the caller's buffer. Neither allocates memory, so both need writable
 * storage that the caller owns.
 */
#include "logfmt.h"

#include <charconv>
#include <cstring>
#include <string_view>

char *limit_string(char *name)
{
    if (name == nullptr)
        return name;
    if (std::strlen(name) < 128)
        return name;
    // The early returns guarantee at least 128 characters here, so these four writes stay inside
    // the string.
    name[124] = '.';
    name[125] = '.';
    name[126] = '.';
    name[127] = '\0';
    return name;
}

void ktypes2str(char *buf, size_t len, int nktypes, const riv5_enctype *ktype)
{
    if (len > 0)
        buf[0] = '\0';
    if (nktypes < 0 || len < 26)
        return;

    // The text is built in place: it never grows past len - 1 characters.
    size_t n = size_t(std::to_chars(buf, buf + len, nktypes).ptr - buf);
    constexpr std::string_view head = " etypes {";
    std::memcpy(buf + n, head.data(), head.size());
    n += head.size();
    int i;
    for (i = 0; i < nktypes; i++) {
        char piece[24];
        size_t k = 0;
        if (i != 0)
            piece[k++] = ' ';
        k = size_t(std::to_chars(piece + k, piece + sizeof(piece), long(ktype[i])).ptr - piece);
        // The 2 reserves room for the brace and the terminator. With len 26 and types 18 17 16 23
        // 25 26, the last number does not fit; dropping 25 as well gives "6 etypes {18 17 16
        // 23...}", 25 characters plus the terminator.
        if (n + k + 2 > len)
            break;
        std::memcpy(buf + n, piece, k);
        n += k;
    }
    if (i < nktypes) {
        // Drop whole numbers from the end until "...}" fits.
        while (n + 3 + 2 > len) {
            size_t pos = n;
            while (pos > 0 && buf[pos - 1] != ' ' && buf[pos - 1] != '{')
                pos--;
            if (pos == 0)
                break;
            n = buf[pos - 1] == '{' ? pos : pos - 1;
            if (buf[n - 1] == '{')
                break;
        }
        std::memcpy(buf + n, "...", 3);
        n += 3;
    }
    buf[n++] = '}';
    buf[n] = '\0';
}
