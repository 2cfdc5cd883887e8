/*
 * Draws four random bytes for the cache's hash seed before touching the cache, so a failed draw
 * returns its error with entries, seed and clock unchanged.
 */
#include "lookaside.h"

#include <riv5/core.h>
#include <riv5/crypto.h>

#include "riv5_inline.h"

riv5_error_code kdc_init_lookaside(riv5_context ctx)
{
    unsigned char bytes[4];
    riv5_data d{};
    d.length = sizeof(bytes);
    d.data = reinterpret_cast<char *>(bytes);
    riv5_error_code ret = riv5_c_random_make_octets(ctx, &d);
    if (ret != 0)
        return ret;
    kdc_lookaside_setup(load_32_le(bytes), riv5_timeofday);
    return 0;
}
