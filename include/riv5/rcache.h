/*
 * riv5/rcache.h: the file-backed replay cache of a service.
 */
#ifndef RIV5_RCACHE_H
#define RIV5_RCACHE_H

#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Opaque handle: callers get the pointer through the out parameter of riv5_get_server_rcache and
   hand it back to the calls below, without depending on the record's layout. */
typedef struct _riv5_rcache *riv5_rcache;

riv5_error_code riv5_get_server_rcache(riv5_context ctx, const riv5_data *piece,
                                       riv5_rcache *out);
/* tag is passed as counted bytes, not as a C string; msgtime is in signed 32-bit seconds since the
   epoch. */
riv5_error_code riv5_rc_store(riv5_context ctx, riv5_rcache rc, const riv5_data *tag,
                              riv5_timestamp msgtime);
const char *riv5_rc_get_name(riv5_context ctx, riv5_rcache rc);
riv5_error_code riv5_rc_close(riv5_context ctx, riv5_rcache rc);
riv5_error_code riv5_rc_destroy(riv5_context ctx, riv5_rcache rc);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_RCACHE_H */
