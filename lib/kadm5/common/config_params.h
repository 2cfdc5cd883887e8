// Completing a parameter record, shared by the administration libraries. The server form needs
// the realm's database name; only the server library can look it up (through the database
// library), so each library's kadm5_get_config_params passes its own lookup.
#ifndef KADM5_CONFIG_PARAMS_H
#define KADM5_CONFIG_PARAMS_H

#include "riv5/kadm5_admin.h"

namespace kadm5 {

// Sets *out to the database name of realm from profile (malloc'd, or null for the default).
using DbnameLookup = riv5_error_code (*)(profile_t profile, const char *realm, char **out);

// Without a lookup the server form uses the default database name.
kadm5_ret_t get_config_params(riv5_context ctx, int use_kdc_config, kadm5_config_params *in,
                              kadm5_config_params *out, DbnameLookup dbname_lookup);

}  // namespace kadm5

#endif
