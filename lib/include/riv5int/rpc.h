/*
 * riv5int/rpc.h: RPC library routines for the project's own libraries and tests.
 */
#ifndef RIV5INT_RPC_H
#define RIV5INT_RPC_H

#include <stddef.h>

#include "riv5/rpc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called with every block the XDR free path releases, after it was zeroed and before it is
 * freed (tests check that secrets are wiped). Null removes the hook. */
void riv5int_rpc_set_release_hook(void (*hook)(const void *p, size_t n));

/* Zeroes n bytes at p (if not null) and frees p. */
void riv5int_rpc_zfree(void *p, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_RPC_H */
