#include "logfmt.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

char *limit_string(char *name)
{
    if (name == nullptr)
        return name;
    if (std::strlen(name) < 128)
        return name;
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

    try {
        std::string text = std::to_string(nktypes) + " etypes {";
    int i;
    for (i = 0; i < nktypes; i++) {
        std::string piece = (i == 0 ? "" : " ") + std::to_string(long(ktype[i]));
        if (text.size() + piece.size() + 2 > len)
            break;
        text += piece;
    }
    if (i < nktypes) {
        // Drop whole numbers from the end until "...}" fits.
        while (text.size() + 3 + 2 > len) {
            size_t pos = text.find_last_of(" {");
            if (pos == std::string::npos)
                break;
            text.erase(text[pos] == '{' ? pos + 1 : pos);
            if (text.back() == '{')
                break;
        }
        text += "...";
    }
    text += "}";
    std::memcpy(buf, text.c_str(), text.size() + 1);
    } catch (const std::bad_alloc &) {
        buf[0] = '\0';
    }
}
