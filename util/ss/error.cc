// Error reporting under the invocation's name, and the error table's registration.
#include <stdarg.h>
#include <stdlib.h>

#include "ss_internal.h"

namespace ss {
namespace {

char *catalogue_lookup(const char *msg) {
    return dgettext(RIV5_TEXT_DOMAIN, msg);
}

}  // namespace

void init_messages() {
    static bool bound = false;
    if (!bound) {
        bound = true;
        bindtextdomain(RIV5_TEXT_DOMAIN, RIV5_LOCALEDIR);
        // Error-table messages pass through the catalogue; a lookup someone else installed stays.
        char *(*previous)(const char *) = set_com_err_gettext(catalogue_lookup);
        if (previous != nullptr)
            set_com_err_gettext(previous);
    }
    initialize_ss_error_table();
}

}  // namespace ss

extern "C" void ss_error(int32_t sci_idx, int32_t code, const char *fmt, ...) {
    char *whoami = ss_name(sci_idx);
    va_list args;
    va_start(args, fmt);
    com_err_va(whoami, code, fmt, args);
    va_end(args);
    free(whoami);
}

extern "C" void ss_perror(int32_t sci_idx, int32_t code, const char *text) {
    ss_error(sci_idx, code, "%s", text);
}
