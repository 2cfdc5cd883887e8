// kadm5_get_config_params of the client library: the common completion, with the database name
// read from the configuration itself (this library does not load the database library).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config_params.h"
#include "riv5/kdb.h"
#include "riv5/profile.h"

namespace {

// On failure *out keeps what it held, which lets the callers below try one relation after another
// on the same pointer.
bool lookup(profile_t prof, const char *a, const char *b, const char *c, char **out)
{
    char *v = nullptr;
    if (profile_get_string(prof, a, b, c, nullptr, &v) != 0 || v == nullptr)
        return false;
    *out = v;
    return true;
}

riv5_error_code dbname_from_profile(profile_t prof, const char *realm, char **out)
{
    if (realm == nullptr || out == nullptr)
        return EINVAL;
    *out = nullptr;
    char *section = nullptr;
    // The module section is the realm's own database_module, else the one in dbdefaults, else a
    // section named after the realm itself.
    if (prof != nullptr && !lookup(prof, "realms", realm, "database_module", &section))
        (void)lookup(prof, "dbdefaults", "database_module", nullptr, &section);
    const char *s = section != nullptr ? section : realm;
    // The first hit ends the chain, so at most one string lands in *out. For realm A with module
    // m, dbmodules/m is tried before realms/A and dbdefaults.
    bool found = prof != nullptr && (lookup(prof, "dbmodules", s, "database_name", out) ||
                                     lookup(prof, "realms", realm, "database_name", out) ||
                                     lookup(prof, "dbdefaults", "database_name", nullptr, out));
    free(section);
    if (!found)
        *out = strdup(RIV5_KDB_DEFAULT_DBNAME);
    return *out == nullptr ? ENOMEM : 0;
}

}  // namespace

extern "C" kadm5_ret_t kadm5_get_config_params(riv5_context ctx, int use_kdc_config,
                                               kadm5_config_params *in,
                                               kadm5_config_params *out)
{
    // With use_kdc_config zero the shared code returns before it needs a database name, so the
    // lookup is not called.
    return kadm5::get_config_params(ctx, use_kdc_config, in, out, dbname_from_profile);
}
