// Stand-in for the administration principals while the server-side administration library is
// not part of the build: "create" reports that they were not made.
#include <stdio.h>
#include <stdlib.h>

#include <riv5int/i18n.h>

#include "storetool.h"

int kadm5_create(kadm5_config_params *params)
{
    riv5_context context = nullptr;
    if (kadm5_init_riv5_context(&context) != 0)
        exit(1);
    int ret = kadm5_create_magic_princs(params, context);
    riv5_free_context(context);
    return ret;
}

int kadm5_create_magic_princs(kadm5_config_params *, riv5_context)
{
    com_err(progname, 0,
            _("administration principals not created: this build has no server-side "
              "administration library"));
    return 1;
}
