// Principal text to record: components separated by "/", the realm after "@", backslash
// escapes; the enterprise form keeps one "@" inside its single component.
#include <string>
#include <vector>

#include "../core_int.h"

using namespace riv5core;

namespace {

// Scans principal text once from left to right, filling a list of components and, after the
// separating "@", a realm string. The exported calls check their pointers and run the scan inside
// guard(). The flags then decide whether a realm in the text is kept, dropped or refused, and
// whether the default realm of the context fills in for an absent one. make_principal() gets views
// of the components, so the strings behind them must outlive that call.
char unescape(char c)
{
    switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'b': return '\b';
    case '0': return '\0';
    default: return c;
    }
}

riv5_error_code parse(riv5_context ctx, const char *name, int flags, riv5_principal *out)
{
    const bool enterprise = (flags & RIV5_PRINCIPAL_PARSE_ENTERPRISE) != 0;
    std::vector<std::string> comps(1);
    std::string realm;
    bool has_realm = false;
    int ats = 0;  // unescaped "@" seen in the enterprise form
    std::string_view s(name);
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        // Picked afresh for each character, since a "/" adds a component and may move the strings
        // in comps.
        std::string &cur = has_realm ? realm : comps.back();
        if (c == '\\') {
            if (i + 1 >= s.size())
                return RIV5_PARSE_MALFORMED;
            cur += unescape(s[++i]);
            continue;
        }
        if (c == '@') {
            if (has_realm)
                return RIV5_PARSE_MALFORMED;
            // With the enterprise flag "a@b@R" gives the component "a@b" and the realm "R"; a
            // third unescaped "@" is malformed.
            if (enterprise && ats == 0) {
                ats++;
                cur += c;
                continue;
            }
            has_realm = true;
            continue;
        }
        if (c == '/' && !has_realm && !enterprise) {
            comps.emplace_back();
            continue;
        }
        cur += c;
    }
    // Zero components: empty text, or nothing before the realm.
    if (comps.size() == 1 && comps[0].empty())
        return RIV5_PARSE_MALFORMED;

    // The separator counts, not the text after it: "a@" has a realm, an empty one.
    if (has_realm) {
        if (flags & RIV5_PRINCIPAL_PARSE_NO_REALM)
            return RIV5_PARSE_MALFORMED;
        // The realm is left empty here; the default one is not looked up.
        if (flags & RIV5_PRINCIPAL_PARSE_IGNORE_REALM)
            realm.clear();
    } else if (flags & RIV5_PRINCIPAL_PARSE_REQUIRE_REALM) {
        return RIV5_PARSE_MALFORMED;
    } else if (!(flags & (RIV5_PRINCIPAL_PARSE_NO_REALM | RIV5_PRINCIPAL_PARSE_IGNORE_REALM))) {
        char *def = nullptr;
        riv5_error_code ret = riv5_get_default_realm(ctx, &def);
        if (ret != 0)
            return ret;
        realm = def;
        riv5_free_default_realm(ctx, def);
    }

    std::vector<std::string_view> views(comps.begin(), comps.end());
    riv5_int32 type = enterprise ? RIV5_NT_ENTERPRISE_PRINCIPAL
                                 : infer_name_type(views.data(), views.size());
    return make_principal(realm, views.data(), views.size(), type, out);
}

}  // namespace

extern "C" {

riv5_error_code riv5_parse_name_flags(riv5_context ctx, const char *name, int flags,
                                      riv5_principal *out)
{
    if (name == nullptr || out == nullptr)
        return EINVAL;
    *out = nullptr;
    return guard([&] { return parse(ctx, name, flags, out); });
}

riv5_error_code riv5_parse_name(riv5_context ctx, const char *name, riv5_principal *out)
{
    return riv5_parse_name_flags(ctx, name, 0, out);
}

}  // extern "C"
