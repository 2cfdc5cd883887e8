// Byte-level access to an XDR stream inside the XDR library. Every read checks what remains;
// every write checks the capacity (memory streams) or grows the buffer (growable streams).
#ifndef XDR_XDR_INTERNAL_H
#define XDR_XDR_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "riv5/xdr.h"

namespace xdrlib {

bool xdr_put(RPC_XDR *x, const void *p, size_t n);
bool xdr_get(RPC_XDR *x, void *p, size_t n);
// Padding to the next multiple of four: zeros on encode, checked to be zero on decode.
bool xdr_put_pad(RPC_XDR *x, size_t n);
bool xdr_get_pad(RPC_XDR *x, size_t n);
bool xdr_put_u32(RPC_XDR *x, uint32_t v);
bool xdr_get_u32(RPC_XDR *x, uint32_t *v);
// Bytes still readable in a decode stream.
size_t xdr_remaining(const RPC_XDR *x);

inline size_t xdr_pad_len(size_t n) { return (4 - (n & 3)) & 3; }

}  // namespace xdrlib

#endif
