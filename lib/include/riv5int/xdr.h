/*
 * riv5int/xdr.h: the XDR library's byte-level routines for the project's own codecs above it
 * (the RPC messages and record framing, RPCSEC_GSS, the administration XDR) and for tests. Every
 * read goes through the shared bounded cursor (riv5int/bytes.h) over what remains; every write
 * checks the capacity (memory streams) or grows the buffer, wiping the old one (growable streams).
 * Code above the library reaches a stream's bytes only through these calls, never through the
 * RPC_XDR fields.
 */
#ifndef RIV5INT_XDR_H
#define RIV5INT_XDR_H

#include <stddef.h>
#include <stdint.h>

#include "riv5/xdr.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

rpc_bool_t riv5int_xdr_put(RPC_XDR *x, const void *p, size_t n);
rpc_bool_t riv5int_xdr_get(RPC_XDR *x, void *p, size_t n);
/* Padding to the next multiple of four: zeros on encode, checked to be zero on decode. */
rpc_bool_t riv5int_xdr_put_pad(RPC_XDR *x, size_t n);
rpc_bool_t riv5int_xdr_get_pad(RPC_XDR *x, size_t n);
rpc_bool_t riv5int_xdr_put_u32(RPC_XDR *x, uint32_t v);
rpc_bool_t riv5int_xdr_get_u32(RPC_XDR *x, uint32_t *v);
/* Bytes still readable in a decode stream (0 for the other directions). */
size_t riv5int_xdr_remaining(const RPC_XDR *x);
/* The next n bytes of a decode stream in place (valid while its buffer is); moves past them. */
rpc_bool_t riv5int_xdr_get_view(RPC_XDR *x, size_t n, const void **p);
/* What an encode stream holds so far, *n bytes (null and 0 for the other directions). */
const char *riv5int_xdr_written(const RPC_XDR *x, size_t *n);

/* Called with every block the XDR free path releases, after it was zeroed and before it is
 * freed (tests check that secrets are wiped). Null removes the hook. */
void riv5int_xdr_set_release_hook(void (*hook)(const void *p, size_t n));

/* Zeroes n bytes at p (if not null) and frees p. */
void riv5int_xdr_zfree(void *p, size_t n);

#pragma GCC visibility pop
#ifdef __cplusplus
}

#include <span>

namespace riv5int {

// What an encode stream holds so far.
inline std::span<const char> xdr_written(const RPC_XDR *x) {
    size_t n = 0;
    const char *p = riv5int_xdr_written(x, &n);
    return {p, n};
}

template <typename P> struct xdr_proc_arg;
template <typename T> struct xdr_proc_arg<rpc_bool_t (*)(RPC_XDR *, T *)> {
    using type = T;
};

/* The generic procedure for a typed XDR procedure F (rpc_bool_t F(RPC_XDR *, T *)): a function
 * of the very type rpc_xdrproc_t names, so that no call goes through a pointer of another
 * function type. Use riv5int::xdr_proc<xdr_thing> wherever an rpc_xdrproc_t is wanted. */
template <auto F>
rpc_bool_t xdr_proc(RPC_XDR *x, void *p) {
    return F(x, static_cast<typename xdr_proc_arg<decltype(F)>::type *>(p));
}

}  // namespace riv5int
#endif

#endif /* RIV5INT_XDR_H */
