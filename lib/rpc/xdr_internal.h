// Byte-level access to an XDR stream. Every read checks what remains; every write checks the
// capacity (memory streams) or grows the buffer (growable streams).
#ifndef RPC_XDR_INTERNAL_H
#define RPC_XDR_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "riv5/rpc.h"

namespace rpc {

bool xdr_put(RPC_XDR *x, const void *p, size_t n);
bool xdr_get(RPC_XDR *x, void *p, size_t n);
// Padding to the next multiple of four: zeros on encode, checked to be zero on decode.
bool xdr_put_pad(RPC_XDR *x, size_t n);
bool xdr_get_pad(RPC_XDR *x, size_t n);
bool xdr_put_u32(RPC_XDR *x, uint32_t v);
bool xdr_get_u32(RPC_XDR *x, uint32_t *v);
// Bytes still readable in a decode stream.
size_t xdr_remaining(const RPC_XDR *x);

// Overwrites a buffer's bytes with zeros.
inline void zap(std::vector<char> &v) {
    if (!v.empty()) explicit_bzero(v.data(), v.size());
}

inline size_t xdr_pad_len(size_t n) { return (4 - (n & 3)) & 3; }

}  // namespace rpc

#endif
