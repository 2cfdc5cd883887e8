// Principal record to text, escaping what the parser would otherwise read differently.
#include <string>

#include "../core_int.h"

using namespace riv5core;

namespace {

// The escape of one character, or null when it stands for itself. A '/' in the realm needs none.
const char *escape_of(char c, bool realm)
{
    switch (c) {
    case '/': return realm ? nullptr : "\\/";
    case '@': return "\\@";
    case '\\': return "\\\\";
    case '\0': return "\\0";
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\b': return "\\b";
    default: return nullptr;
    }
}

// Characters that need an escape in a component; in the realm, all of them but '/'.
constexpr bool is_special(unsigned char c)
{
    return c == '/' || c == '@' || c == '\\' || c == '\0' || c == '\n' || c == '\t' || c == '\b';
}

struct SpecialTable {
    bool v[256];
    constexpr SpecialTable() : v()
    {
        for (int c = 0; c < 256; c++)
            v[c] = is_special(static_cast<unsigned char>(c));
    }
};
constexpr SpecialTable kSpecial;

size_t escaped_size(std::string_view s, bool realm, bool display)
{
    if (display)
        return s.size();
    size_t n = s.size();
    for (char c : s)
        if (kSpecial.v[static_cast<unsigned char>(c)] && (c != '/' || !realm))
            n++;  // every escape is two characters for one
    return n;
}

// Writes s, escaped unless for display; `size` is its escaped_size().
char *put_escaped(char *out, std::string_view s, size_t size, bool realm, bool display)
{
    if (size == s.size()) {
        if (!s.empty())
            memcpy(out, s.data(), s.size());
        return out + s.size();
    }
    for (char c : s) {
        const char *esc = escape_of(c, realm);
        if (esc) {
            *out++ = esc[0];
            *out++ = esc[1];
        } else {
            *out++ = c;
        }
    }
    return out;
}

// The text is measured first and written into one allocation of its exact size.
riv5_error_code unparse(riv5_context ctx, riv5_const_principal p, int flags, char **out)
{
    const bool display = (flags & RIV5_PRINCIPAL_UNPARSE_DISPLAY) != 0;
    bool with_realm = true;
    if (flags & RIV5_PRINCIPAL_UNPARSE_NO_REALM) {
        with_realm = false;
    } else if (flags & RIV5_PRINCIPAL_UNPARSE_SHORT) {
        char *def = nullptr;
        if (riv5_get_default_realm(ctx, &def) == 0) {
            if (view(p->realm) == def)
                with_realm = false;
            riv5_free_default_realm(ctx, def);
        }
    }
    // The escaped sizes of the first components are kept for the writing pass.
    size_t sizes[8];
    size_t size = 0;
    for (riv5_int32 i = 0; i < p->length; i++) {
        size_t n = escaped_size(view(p->data[i]), false, display);
        if (i < 8)
            sizes[i] = n;
        size += (i > 0 ? 1 : 0) + n;
    }
    size_t realm_size = with_realm ? escaped_size(view(p->realm), true, display) : 0;
    if (with_realm)
        size += 1 + realm_size;
    char *text = static_cast<char *>(malloc(size + 1));
    if (text == nullptr)
        return ENOMEM;
    char *o = text;
    for (riv5_int32 i = 0; i < p->length; i++) {
        if (i > 0)
            *o++ = '/';
        std::string_view comp = view(p->data[i]);
        size_t n = i < 8 ? sizes[i] : escaped_size(comp, false, display);
        o = put_escaped(o, comp, n, false, display);
    }
    if (with_realm) {
        *o++ = '@';
        o = put_escaped(o, view(p->realm), realm_size, true, display);
    }
    *o = '\0';
    *out = text;
    return 0;
}

}  // namespace

extern "C" {

riv5_error_code riv5_unparse_name_flags(riv5_context ctx, riv5_const_principal p, int flags,
                                        char **out)
{
    if (p == nullptr || out == nullptr || p->length < 0)
        return EINVAL;
    *out = nullptr;
    return guard([&] { return unparse(ctx, p, flags, out); });
}

riv5_error_code riv5_unparse_name(riv5_context ctx, riv5_const_principal p, char **out)
{
    return riv5_unparse_name_flags(ctx, p, 0, out);
}

}  // extern "C"
