// Update-log header reset and command-line secrets.
#include "dbutil_misc.h"

#include <stdlib.h>
#include <string.h>

#include <riv5int/support.h>

// Two independent helpers work in place on memory the caller owns: one refills a log header, the
// other moves a secret out of an argument string.
extern "C" void zov5_reset_ulog_header(ulog_header *hdr)
{
    if (hdr == nullptr)
        return;
    memset(hdr, 0, sizeof(*hdr));
    hdr->magic = KDB_ULOG_HDR_MAGIC;
    hdr->version = KDB_VERSION;
    hdr->state = KDB_STABLE;
    hdr->block_size = ULOG_BLOCK;
}

extern "C" char *zov5_take_arg_secret(char *arg)
{
    if (arg == nullptr)
        return nullptr;
    // Measured before the overwrite: "abc" copies 4 bytes with its terminator and zaps 3.
    size_t n = strlen(arg);
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy != nullptr)
        memcpy(copy, arg, n + 1);
    riv5int_zap(arg, n);
    return copy;
}
