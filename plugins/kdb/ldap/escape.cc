// Escaping of DN attribute values and filter assertion values, and the hexadecimal texts of
// the service password file.
#include "ldap_int.h"

#include <riv5int/hex.h>

namespace kdbldap {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void hex_byte(std::string &out, char prefix, unsigned char c)
{
    out += prefix;
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
}


}  // namespace

std::string dn_escape(std::string_view v)
{
    std::string out;
    out.reserve(v.size() + 8);
    for (size_t i = 0; i < v.size(); i++) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        bool first = i == 0, last = i + 1 == v.size();
        if (c == '\0') {
            hex_byte(out, '\\', c);
        } else if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' ||
                   c == '\\' || (first && (c == ' ' || c == '#')) || (last && c == ' ') ||
                   (c == '=')) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string filter_escape(std::string_view v)
{
    std::string out;
    out.reserve(v.size() + 8);
    for (char ch : v) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0')
            hex_byte(out, '\\', c);
        else
            out += ch;
    }
    return out;
}

bool from_hex(std::string_view hex, std::string &out)
{
    out.clear();
    if (hex.size() % 2 != 0)
        return false;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = riv5int::hex_digit(hex[i]), lo = riv5int::hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            riv5int_zap(out.data(), out.size());
            out.clear();
            return false;
        }
        out += static_cast<char>((hi << 4) | lo);
    }
    return true;
}

char *dup_string(std::string_view s)
{
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p == nullptr)
        return nullptr;
    if (!s.empty())
        memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

riv5_error_code to_c_list(const std::vector<std::string> &in, char ***out)
{
    char **list = static_cast<char **>(calloc(in.size() + 1, sizeof(char *)));
    if (list == nullptr)
        return ENOMEM;
    for (size_t i = 0; i < in.size(); i++) {
        list[i] = dup_string(in[i]);
        if (list[i] == nullptr) {
            for (size_t j = 0; j < i; j++)
                free(list[j]);
            free(list);
            return ENOMEM;
        }
    }
    *out = list;
    return 0;
}

}  // namespace kdbldap

extern "C" riv5_error_code tohex(riv5_data in, riv5_data *out)
{
    if (out == nullptr)
        return EINVAL;
    size_t n = in.length;
    char *p = static_cast<char *>(malloc(2 * n + 1));
    if (p == nullptr)
        return ENOMEM;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(in.data);
    for (size_t i = 0; i < n; i++) {
        p[2 * i] = kdbldap::kHex[b[i] >> 4];
        p[2 * i + 1] = kdbldap::kHex[b[i] & 0xf];
    }
    p[2 * n] = '\0';
    out->magic = 0;
    out->data = p;
    out->length = static_cast<unsigned int>(2 * n);
    return 0;
}
