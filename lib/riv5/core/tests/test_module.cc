// A plug-in module used by the plug-in tests.
#include "riv5.h"
#include "riv5int/plugin.h"

extern "C" {

__attribute__((visibility("default"))) riv5_error_code
kdcpreauth_testmod_initvt(riv5_context, int maj_ver, int, riv5_plugin_vtable)
{
    return maj_ver == 1 ? 0 : RIV5_PLUGIN_VER_NOTSUPP;
}

__attribute__((visibility("default"))) int authdata_server_test = 42;
}
