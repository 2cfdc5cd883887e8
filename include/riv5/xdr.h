/*
 * riv5/xdr.h: XDR streams and primitives (RFC 4506), the XDR library on its own. The database
 * library, the update log and the administration records encode through it without the RPC
 * library; the RPC library (riv5/rpc.h) sits above it.
 *
 * Memory: every pointer a decoder stores in a record comes from malloc, so rpc_xdr_free (and the
 * administration library's own free routines) can release it. Releasing a byte string or a text
 * overwrites it with zeros first.
 */
#ifndef RIV5_XDR_H
#define RIV5_XDR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- Streams --------------------------------------------------------------------------------- */

typedef int rpc_bool_t;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

enum rpc_xdr_op { RPC_XDR_ENCODE = 0, RPC_XDR_DECODE = 1, RPC_XDR_FREE = 2 };

/* A stream. Callers read x_op only; the other fields belong to the library. */
typedef struct rpc_xdr {
    enum rpc_xdr_op x_op;
    char *x_base;         /* buffer */
    unsigned int x_size;  /* capacity of the buffer */
    unsigned int x_pos;   /* current position */
    unsigned int x_len;   /* bytes written so far (growable streams) */
    int x_grow;           /* 1: the library owns x_base and may grow it */
} RPC_XDR;

/* One routine per record type, used for all three directions. */
typedef rpc_bool_t (*rpc_xdrproc_t)(RPC_XDR *, void *);

void rpc_xdrmem_create(RPC_XDR *x, char *buf, unsigned int size, enum rpc_xdr_op op);
void rpc_xdralloc_create(RPC_XDR *x, enum rpc_xdr_op op);
void *rpc_xdralloc_getdata(RPC_XDR *x);
unsigned int rpc_xdr_getpos(const RPC_XDR *x);
rpc_bool_t rpc_xdr_setpos(RPC_XDR *x, unsigned int pos);
void rpc_xdr_destroy(RPC_XDR *x);
void rpc_xdr_free(rpc_xdrproc_t proc, void *obj);

rpc_bool_t rpc_xdr_void(RPC_XDR *x, void *unused);
rpc_bool_t rpc_xdr_bool(RPC_XDR *x, rpc_bool_t *v);
rpc_bool_t rpc_xdr_int(RPC_XDR *x, int *v);
rpc_bool_t rpc_xdr_u_int(RPC_XDR *x, unsigned int *v);
rpc_bool_t rpc_xdr_int32(RPC_XDR *x, int32_t *v);
rpc_bool_t rpc_xdr_u_int32(RPC_XDR *x, uint32_t *v);
rpc_bool_t rpc_xdr_enum(RPC_XDR *x, int *v);
rpc_bool_t rpc_xdr_int16(RPC_XDR *x, int16_t *v);
rpc_bool_t rpc_xdr_u_int16(RPC_XDR *x, uint16_t *v);
rpc_bool_t rpc_xdr_hyper(RPC_XDR *x, int64_t *v);
rpc_bool_t rpc_xdr_u_hyper(RPC_XDR *x, uint64_t *v);
rpc_bool_t rpc_xdr_long_hyper(RPC_XDR *x, long *v);
/* Fixed-length opaque data of n bytes (plus padding). */
rpc_bool_t rpc_xdr_opaque(RPC_XDR *x, char *p, unsigned int n);
/* Counted bytes; decoding allocates when *p is null and fails when the length exceeds max. */
rpc_bool_t rpc_xdr_bytes(RPC_XDR *x, char **p, unsigned int *len, unsigned int max);
/* Text without an embedded NUL; decoding fails on a NUL or a length over max. */
rpc_bool_t rpc_xdr_string(RPC_XDR *x, char **p, unsigned int max);
/* Optional text: a boolean, then the text when it is TRUE. */
rpc_bool_t rpc_xdr_nullstring(RPC_XDR *x, char **p, unsigned int max);
/* Counted array of count elements of elsize bytes each. */
rpc_bool_t rpc_xdr_array(RPC_XDR *x, char **p, unsigned int *count, unsigned int max,
                         unsigned int elsize, rpc_xdrproc_t el);
/* Optional record: a boolean, then the record when it is TRUE. */
rpc_bool_t rpc_xdr_pointer(RPC_XDR *x, char **p, unsigned int size, rpc_xdrproc_t el);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_XDR_H */
