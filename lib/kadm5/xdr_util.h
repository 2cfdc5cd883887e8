// Typed adapters over the RPC library's array and optional-record primitives.
#ifndef KADM5_XDR_UTIL_H
#define KADM5_XDR_UTIL_H

#include <cstdint>

#include "riv5/rpc.h"

namespace kadm5xdr {

template <typename T, rpc_bool_t (*F)(RPC_XDR *, T *)>
rpc_bool_t element(RPC_XDR *x, void *p) {
    return F(x, static_cast<T *>(p));
}

template <typename T, rpc_bool_t (*F)(RPC_XDR *, T *), typename N>
rpc_bool_t array(RPC_XDR *x, T **val, N *len, unsigned int max) {
    static_assert(sizeof(N) == sizeof(unsigned int));
    return rpc_xdr_array(x, reinterpret_cast<char **>(val), reinterpret_cast<unsigned int *>(len),
                         max, sizeof(T), element<T, F>);
}

template <typename T, rpc_bool_t (*F)(RPC_XDR *, T *)>
rpc_bool_t optional(RPC_XDR *x, T **p) {
    return rpc_xdr_pointer(x, reinterpret_cast<char **>(p), sizeof(T), element<T, F>);
}

// An enum field carried as a 4-byte signed value.
template <typename E>
rpc_bool_t enumeration(RPC_XDR *x, E *e, int first, int last) {
    int v = static_cast<int>(*e);
    if (!rpc_xdr_enum(x, &v)) return FALSE;
    if (x->x_op == RPC_XDR_DECODE) {
        // A value outside the enumeration is a decoding failure, never stored in it.
        if (v < first || v > last) return FALSE;
        *e = static_cast<E>(v);
    }
    return TRUE;
}

}  // namespace kadm5xdr

#endif
