/*
 * riv5int/gssapi.h: calls of the GSS-API library for the project's own libraries (not part of
 * the public headers).
 */
#ifndef RIV5INT_GSSAPI_H
#define RIV5INT_GSSAPI_H

#include <gssapi/gssapi.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* An initiator credential over the named cache (for its principal); the cache is resolved, not
 * owned, so releasing the credential leaves it alone. */
OM_uint32 riv5int_gss_cred_from_ccache(OM_uint32 *minor_status, const char *ccache_name,
                                       gss_cred_id_t *cred);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_GSSAPI_H */
