// Mapping a principal to a local user name: the explicit auth_to_local_names table of the
// principal's realm, then its auth_to_local rules (only DEFAULT is supported).
#include <string>

#include "core_int.h"

using namespace riv5core;

namespace {

// DEFAULT: one component in the default realm maps to that component.
bool default_rule(riv5_context ctx, riv5_const_principal p, std::string *out)
{
    char *def = nullptr;
    if (riv5_get_default_realm(ctx, &def) != 0)
        return false;
    // The comparison must be finished before def is freed on the next line.
    bool ok = view(p->realm) == def && p->length == 1;
    riv5_free_default_realm(ctx, def);
    if (ok)
        *out = std::string(view(p->data[0]));
    return ok;
}

// Returns false when no mapping applies. An explicit table entry wins over the rules, and the
// rules are consulted only when that lookup fails.
bool map_name(riv5_context ctx, riv5_const_principal p, std::string *out)
{
    std::string realm(view(p->realm));
    char *name = nullptr;
    if (riv5_unparse_name_flags(ctx, p, RIV5_PRINCIPAL_UNPARSE_NO_REALM, &name) != 0)
        return false;
    std::string n(name);
    riv5_free_unparsed_name(ctx, name);

    // The table is keyed by the unparsed name without its realm, since the realm already selects
    // the section.
    const char *explicit_path[] = {"realms", realm.c_str(), "auth_to_local_names", n.c_str(), nullptr};
    char **values = nullptr;
    // If several values are configured, the first one is used.
    if (profile_get_values(ctx->profile, explicit_path, &values) == 0) {
        *out = values[0];
        profile_free_list(values);
        return true;
    }
    const char *rules_path[] = {"realms", realm.c_str(), "auth_to_local", nullptr};
    // A realm without any auth_to_local setting behaves as if DEFAULT were configured.
    if (profile_get_values(ctx->profile, rules_path, &values) != 0)
        return default_rule(ctx, p, out);
    bool found = false;
    // Other rule strings are passed over, so a list that lacks DEFAULT maps nothing instead of
    // falling back to it.
    for (char **v = values; *v != nullptr && !found; v++)
        if (strcmp(*v, "DEFAULT") == 0)
            found = default_rule(ctx, p, out);
    profile_free_list(values);
    return found;
}

}  // namespace

extern "C" riv5_error_code riv5_aname_to_localname(riv5_context ctx, riv5_const_principal p,
                                                   int lnsize, char *lname)
{
    if (ctx == nullptr || p == nullptr || lname == nullptr || lnsize <= 0)
        return EINVAL;
    // lname is written only on success. An empty result, a slash or an embedded NUL counts as no
    // translation; a NUL would make C callers read a shorter name than the one mapped.
    return guard([&]() -> riv5_error_code {
        std::string local;
        if (!map_name(ctx, p, &local) || local.empty() ||
            local.find('/') != std::string::npos || local.find('\0') != std::string::npos)
            return RIV5_LNAME_NOTRANS;
        // The terminator needs room too: "alice" requires lnsize of at least 6.
        if (local.size() + 1 > static_cast<size_t>(lnsize))
            return RIV5_CONFIG_NOTENUFSPACE;
        memcpy(lname, local.c_str(), local.size() + 1);
        return 0;
    });
}
