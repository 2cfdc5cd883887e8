// The error-reporting hook: program name, the message of the error code, then the caller's
// text, on standard error.
#include "extended_com_err.h"

#include <stdio.h>

extern "C" {
#include <et/com_err.h>
}
#include <riv5/core.h>

namespace {

// One line on standard error is built from up to three parts: the program name, the message for a
// nonzero code and the caller's formatted text. The context kept here is borrowed, so its owner
// has to clear it before freeing the context.
riv5_context hook_context = nullptr;

}  // namespace

extern "C" void extended_com_err_set_context(riv5_context ctx) { hook_context = ctx; }

extern "C" void extended_com_err_fn(const char *whoami, long code, const char *fmt,
                                    va_list args)
{
    if (code != 0) {
        const char *msg = hook_context != nullptr
                              ? riv5_get_error_message(hook_context,
                                                       static_cast<riv5_error_code>(code))
                              : error_message(code);
        if (whoami != nullptr)
            fprintf(stderr, "%s: %s ", whoami, msg != nullptr ? msg : "");
        else
            fprintf(stderr, "%s ", msg != nullptr ? msg : "");
        // Goes with the source chosen above: text from error_message belongs to the error-table
        // library and must not be freed.
        if (hook_context != nullptr)
            riv5_free_error_message(hook_context, msg);
    } else if (whoami != nullptr) {
        fprintf(stderr, "%s: ", whoami);
    }
    if (fmt != nullptr)
        vfprintf(stderr, fmt, args);
    fputc('\n', stderr);
    fflush(stderr);
}
