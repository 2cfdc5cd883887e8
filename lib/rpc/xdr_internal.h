// The XDR library's byte routines as the RPC code calls them.
#ifndef RPC_XDR_INTERNAL_H
#define RPC_XDR_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "riv5/rpc.h"
#include "riv5int/xdr.h"

namespace rpc {

// Forwards stream calls unchanged to the riv5int_xdr_ routines, and adds two helpers of its own,
// one that wipes a vector and one that computes padding.
inline bool xdr_put(RPC_XDR *x, const void *p, size_t n) { return riv5int_xdr_put(x, p, n); }
inline bool xdr_get(RPC_XDR *x, void *p, size_t n) { return riv5int_xdr_get(x, p, n); }
inline bool xdr_put_pad(RPC_XDR *x, size_t n) { return riv5int_xdr_put_pad(x, n); }
inline bool xdr_get_pad(RPC_XDR *x, size_t n) { return riv5int_xdr_get_pad(x, n); }
inline bool xdr_put_u32(RPC_XDR *x, uint32_t v) { return riv5int_xdr_put_u32(x, v); }
inline bool xdr_get_u32(RPC_XDR *x, uint32_t *v) { return riv5int_xdr_get_u32(x, v); }
inline size_t xdr_remaining(const RPC_XDR *x) { return riv5int_xdr_remaining(x); }

// Overwrites a buffer's bytes with zeros.
inline void zap(std::vector<char> &v) {
    if (!v.empty()) explicit_bzero(v.data(), v.size());
}

// Bytes needed to bring n up to a multiple of four: 5 gives 3. The outer mask turns the 4 of an
// aligned n into 0.
inline size_t xdr_pad_len(size_t n) { return (4 - (n & 3)) & 3; }

}  // namespace rpc

#endif
