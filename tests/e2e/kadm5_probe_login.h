// The login shared by the administration probes: a context and a client administration handle
// for CLIENT with PASSWORD under the service principal SERVICE.
#pragma once

#include <stdio.h>

#include <riv5.h>
#include <riv5/kadm5_admin.h>

// Fills *CTX and *HANDLE and returns 0; on failure returns the probe's exit status (2 without a
// context, 1 when the login fails, after printing "init: <message>") and leaves nothing open.
inline int kadm5_probe_login(char *service, char *client, char *password, riv5_context *ctx,
                             void **handle)
{
    *ctx = nullptr;
    *handle = nullptr;
    if (kadm5_init_riv5_context(ctx) != 0)
        return 2;
    kadm5_config_params params{};
    kadm5_ret_t ret = kadm5_init_with_password(*ctx, client, password, service, &params,
                                               KADM5_STRUCT_VERSION, KADM5_API_VERSION_4,
                                               nullptr, handle);
    if (ret) {
        printf("init: %s\n", error_message(ret));
        riv5_free_context(*ctx);
        *ctx = nullptr;
        return 1;
    }
    return 0;
}
