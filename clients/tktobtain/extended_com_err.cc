// The error-reporting hook of the credential tools: program name, the library's message for the
// code (with the extended message of the program's current context), then the caller's text.
#include "extended_com_err.h"

#include <stdio.h>

namespace {

riv5_context *context_slot = nullptr;

}  // namespace

extern "C" void extended_com_err_set_context(riv5_context *where)
{
    context_slot = where;
}

extern "C" void extended_com_err_fn(const char *myprog, long code, const char *fmt, va_list args)
{
    riv5_context ctx = context_slot != nullptr ? *context_slot : nullptr;
    const char *emsg = riv5_get_error_message(ctx, static_cast<riv5_error_code>(code));
    fprintf(stderr, "%s: %s ", myprog, emsg);
    riv5_free_error_message(ctx, emsg);
    vfprintf(stderr, fmt, args);
    fprintf(stderr, "\n");
}
