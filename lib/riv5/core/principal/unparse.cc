// Principal record to text, escaping what the parser would otherwise read differently.
#include <string>

#include "../core_int.h"

using namespace riv5core;

namespace {

void append_escaped(std::string &out, std::string_view s, bool realm, bool display)
{
    for (char c : s) {
        if (display) {
            out += c;
            continue;
        }
        switch (c) {
        case '/':
            if (realm)
                out += '/';
            else
                out += "\\/";
            break;
        case '@': out += "\\@"; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        default: out += c; break;
        }
    }
}

riv5_error_code unparse(riv5_context ctx, riv5_const_principal p, int flags, char **out)
{
    const bool display = (flags & RIV5_PRINCIPAL_UNPARSE_DISPLAY) != 0;
    std::string text;
    for (riv5_int32 i = 0; i < p->length; i++) {
        if (i > 0)
            text += '/';
        append_escaped(text, view(p->data[i]), false, display);
    }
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
    if (with_realm) {
        text += '@';
        append_escaped(text, view(p->realm), true, display);
    }
    *out = dup_string(text);
    return *out == nullptr ? ENOMEM : 0;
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
